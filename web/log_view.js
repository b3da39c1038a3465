// The log panel: keeps the latest lines only, follows new lines while the
// reader is at the bottom and holds still while they scroll back. A line that
// repeats one of the last few (the same level and message; only the time
// differs) is not added again: the earlier line moves to the bottom with the
// new time and a count ("… repeated 12 times").

const MAX_LINES = 500;
const REPEAT_WINDOW = 24;
// "2026-01-01 12:00:00,123 - " at the start of a record.
const TIME = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - /;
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

  // Lines logged before the page connected, oldest first; live lines that
  // arrived meanwhile are already shown and are not added twice.
  prefill(lines) {
    const shown = new Set([...this.box.children].map((l) => l.dataset.text));
    const older = lines.map(String).filter((t) => !shown.has(t));
    const first = this.box.firstElementChild;
    for (const text of older) this.box.insertBefore(this.lineFor(text), first);
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
  }

  lineFor(text) {
    const line = document.createElement('div');
    line.dataset.text = text;
    line.dataset.key = text.replace(TIME, '');
    line.dataset.count = '1';
    const body = document.createElement('span');
    body.className = 'text';
    body.textContent = text;
    line.append(body);
    const m = LEVEL.exec(text);
    line.className = `lv-${m ? m[1] : 'INFO'}`;
    return line;
  }

  // The line among the last few with the same message, if any.
  repeatOf(key) {
    let line = this.box.lastElementChild;
    for (let i = 0; line && i < REPEAT_WINDOW; ++i, line = line.previousElementSibling) {
      if (line.dataset.key === key) return line;
    }
    return null;
  }

  append(text) {
    text = String(text);
    let line = this.repeatOf(text.replace(TIME, ''));
    if (line) {
      const count = Number(line.dataset.count) + 1;
      line.dataset.count = String(count);
      line.dataset.text = text;
      line.querySelector('.text').textContent = text;
      let note = line.querySelector('.repeats');
      if (!note) {
        note = document.createElement('span');
        note.className = 'repeats';
        line.append(note);
      }
      note.textContent = ` … repeated ${count} times`;
    } else {
      line = this.lineFor(text);
    }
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
