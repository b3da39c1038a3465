// Building page elements: el('button', { class: 'btn', text: 'Save' }, ...children).
// `class` and `text` set the class name and text; true sets an empty
// attribute; false and null leave the attribute out.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (v === true) node.setAttribute(k, '');
    else if (v !== false && v != null) node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}
