// The radio channels of a Mindshare RTP input, one row each, the most
// important first: name, console and radio ports, bind address and multicast
// group. Keys a row does not show are kept as they were.

import { el } from './dom.js';

const COLUMNS = [
  { key: 'name', label: 'Name', type: 'text', placeholder: 'e.g. North' },
  { key: 'console_port', label: 'Console port', type: 'port' },
  { key: 'radio_port', label: 'Radio port', type: 'port' },
  { key: 'bind_address', label: 'Bind address', type: 'text', placeholder: '0.0.0.0' },
  { key: 'multicast_group', label: 'Multicast group', type: 'text', placeholder: '(none)' },
];

export class RadioChannelsForm {
  constructor(list) {
    this.rows = [];
    this.body = el('div', { class: 'rc-rows' });
    const add = el('button', { type: 'button', class: 'btn btn-small', text: 'Add radio channel' });
    add.addEventListener('click', () => { this.addRow({}); this.rows.at(-1).inputs.name.focus(); });
    this.empty = el('p', { class: 'hint', text: 'No radio channels yet.' });
    this.el = el('div', { class: 'radio-channels' }, this.empty, this.body, add);
    for (const rc of Array.isArray(list) ? list : []) this.addRow(rc && typeof rc === 'object' ? rc : {});
    this.renumber();
  }

  addRow(original) {
    const row = { original, inputs: {} };
    const cells = COLUMNS.map((col) => {
      const value = original[col.key];
      const input = col.type === 'port'
        ? el('input', { type: 'number', min: '1', max: '65535', step: '1', value: value ?? '' })
        : el('input', { type: 'text', spellcheck: 'false', value: value ?? '', placeholder: col.placeholder });
      row.inputs[col.key] = input;
      return el('label', { class: 'field' }, col.label, input);
    });
    const up = el('button', { type: 'button', class: 'btn btn-small', text: '↑', title: 'More important' });
    const remove = el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', text: 'Remove' });
    row.el = el('div', { class: 'rc-row fields' }, el('span', { class: 'rc-rank' }), ...cells,
      el('span', { class: 'rc-actions' }, up, remove));
    up.addEventListener('click', () => this.move(row, -1));
    remove.addEventListener('click', () => {
      this.rows.splice(this.rows.indexOf(row), 1);
      row.el.remove();
      this.renumber();
    });
    this.rows.push(row);
    this.body.append(row.el);
    this.renumber();
  }

  move(row, by) {
    const i = this.rows.indexOf(row);
    const j = i + by;
    if (j < 0 || j >= this.rows.length) return;
    [this.rows[i], this.rows[j]] = [this.rows[j], this.rows[i]];
    this.body.replaceChildren(...this.rows.map((r) => r.el));
    this.renumber();
  }

  renumber() {
    this.rows.forEach((r, i) => {
      r.el.querySelector('.rc-rank').textContent = `${i + 1}.`;
      r.el.querySelector('.rc-actions button').disabled = i === 0;
    });
    this.empty.hidden = this.rows.length > 0;
  }

  // The list as it will be saved; throws with a message naming the row and
  // field on bad input.
  collect(channelId) {
    return this.rows.map((row, i) => {
      const rc = structuredClone(row.original);
      for (const col of COLUMNS) {
        const input = row.inputs[col.key];
        const raw = input.value.trim();
        input.classList.remove('invalid');
        if (raw === '') {
          delete rc[col.key];
          continue;
        }
        if (col.type === 'port') {
          const n = Number(raw);
          if (!Number.isInteger(n) || n < 1 || n > 65535) {
            input.classList.add('invalid');
            throw new Error(`Channel ${channelId}, radio channel ${i + 1}: ${col.label.toLowerCase()} must be a port number from 1 to 65535`);
          }
          rc[col.key] = n;
        } else {
          rc[col.key] = raw;
        }
      }
      return rc;
    });
  }
}
