// The page's end of the program's bridge: calls by name with promised results,
// and callbacks from the program dispatched to the page's functions. The
// WebSocket is reopened whenever it drops.

export class Bridge {
  constructor({ onCallback, onState }) {
    this.onCallback = onCallback;
    this.onState = onState;
    this.pending = new Map();
    this.nextId = 1;
    this.ws = null;
    this.retryMs = 1000;
    this.stopped = false;
  }

  get url() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}/bridge`;
  }

  get open() {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  connect() {
    if (this.stopped) return;
    this.onState('connecting');
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.addEventListener('open', () => {
      this.retryMs = 1000;
      this.onState('up');
    });
    ws.addEventListener('message', (event) => this.receive(event.data));
    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.failPending('connection to the program lost');
      if (this.stopped) return;
      this.onState('down');
      this.checkAccess();
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 5000);
    });
  }

  // A program started anew has a new secret: this page's cookie no longer
  // opens it (403) until the page is opened again from the new link.
  async checkAccess() {
    try {
      const res = await fetch(location.pathname, { method: 'HEAD', cache: 'no-store' });
      if (res.status === 403 && !this.open) this.onState('locked');
    } catch {
      // The program is not running: 'down' says so.
    }
  }

  // Stops reconnecting (the program was closed on purpose).
  stop() {
    this.stopped = true;
    if (this.ws) this.ws.close();
  }

  call(op, ...args) {
    if (!this.open) return Promise.reject(new Error('not connected to the program'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ type: 'call', id, op, args }));
    });
  }

  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.type === 'callback') {
      this.onCallback(msg.fn, Array.isArray(msg.args) ? msg.args : []);
    } else if (msg.type === 'result') {
      const entry = this.pending.get(msg.id);
      if (!entry) return;
      this.pending.delete(msg.id);
      if (msg.ok) entry.resolve(msg.value);
      else entry.reject(new Error(msg.error || 'operation failed'));
    }
  }

  failPending(reason) {
    for (const { reject } of this.pending.values()) reject(new Error(reason));
    this.pending.clear();
  }
}
