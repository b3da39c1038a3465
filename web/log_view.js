// The log panel: keeps the latest lines only, follows new lines while the
// reader is at the bottom and holds still while they scroll back.

const MAX_LINES = 500;
const LEVEL = / - (TRACE|DEBUG|INFO|WARNING|ERROR|CRITICAL|NOTSET) - /;

export class LogView {
  constructor(box, { followNote, bottomButton, clearButton }) {
    this.box = box;
    this.followNote = followNote;
    this.bottomButton = bottomButton;
    this.follow = true;
    box.addEventListener('scroll', () => {
      const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 24;
      this.setFollow(atBottom);
    });
    bottomButton.addEventListener('click', () => {
      this.setFollow(true);
      box.scrollTop = box.scrollHeight;
    });
    clearButton.addEventListener('click', () => box.replaceChildren());
  }

  setFollow(on) {
    if (this.follow === on) return;
    this.follow = on;
    this.followNote.hidden = on;
    this.bottomButton.hidden = on;
  }

  append(text) {
    const line = document.createElement('div');
    line.textContent = String(text);
    const m = LEVEL.exec(line.textContent);
    line.className = `lv-${m ? m[1] : 'INFO'}`;
    this.box.append(line);
    while (this.box.childElementCount > MAX_LINES) {
      const first = this.box.firstElementChild;
      // Keep the reader's view still when lines above it go away.
      const shift = this.follow ? 0 : first.offsetHeight;
      first.remove();
      if (shift) this.box.scrollTop -= shift;
    }
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
  }
}
