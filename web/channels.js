// The monitor view: one card per configured channel with its state (running,
// or why not), level meters, talker names, push-to-talk button and VOX
// threshold.

import { INPUT_MS, INPUT_TR } from './settings.js';

// What the scanner shows: department, channel or talkgroup (else the
// frequency), unit. The state record carries null when there is no status.
function scannerText(info) {
  const a = (element, name) => info?.[element]?.[name];
  const channel = a('TGID', 'Name') ?? a('TGID', 'TGID') ?? a('ConvFrequency', 'Name')
    ?? a('ConvFrequency', 'Freq') ?? a('SrchFrequency', 'Freq');
  return [a('Department', 'Name'), channel, a('UnitID', 'Name')].filter((p) => p).join(' · ');
}

// The badge: the UDP kinds by name, else how a sound-card channel is keyed.
// "Connecting…" on the first attempt; after a failure, which attempt this is
// and why the last one ended.
function connectingText(record) {
  const attempt = Number(record.connect_attempts) || 0;
  if (attempt <= 1 && !record.last_error) return 'Connecting…';
  const error = record.last_error ? `, last error: ${record.last_error}` : '';
  return `Connecting (attempt ${attempt}${error})`;
}

function modeLabel(config) {
  const input = config?.input_device?.name ?? '';
  if (input === INPUT_TR) return 'Trunk Recorder';
  if (input === INPUT_MS) return 'Mindshare';
  const mode = config?.mode;
  if (mode === 'Uniden') return 'Scanner';
  if (mode === 'VOX' || mode === 'PTT') return mode;
  return mode ? String(mode) : '—';
}

class ChannelCard {
  constructor(id, template, bridge) {
    this.id = id;
    this.bridge = bridge;
    this.el = template.content.firstElementChild.cloneNode(true);
    this.el.dataset.channel = id;
    this.q = (sel) => this.el.querySelector(sel);
    this.keyed = false;
    this.voxDragging = false;
    this.setupPtt();
    this.setupVox();
  }

  // A configured channel that does not run: its reason instead of controls.
  showIdle(entry) {
    const config = entry.config ?? {};
    this.q('.name').textContent = entry.authorization?.name || this.id;
    this.q('.description').textContent = entry.authorization?.description || '';
    this.q('.mode').textContent = modeLabel(config);
    const conn = this.q('.conn');
    conn.dataset.state = 'off';
    conn.querySelector('.text').textContent = entry.state;
    this.el.classList.add('idle');
    this.q('.ptt').disabled = true;
    this.el.classList.remove('sending');
    this.q('.scanner').hidden = true;
    this.q('.vox').hidden = true;
    this.setLevel('tx', 0);
    this.setLevel('rx', 0);
    this.release?.();
  }

  update(record) {
    const config = record.config ?? {};
    this.el.classList.remove('idle');
    this.q('.ptt').disabled = false;
    this.q('.name').textContent = record.name || this.id;
    this.q('.description').textContent = record.description || '';
    this.q('.mode').textContent = modeLabel(config);
    const conn = this.q('.conn');
    const state = record.connected ? 'up' : record.shutdown ? 'down' : 'connecting';
    conn.dataset.state = state;
    const text = state === 'up' ? (record.is_transmitting ? 'Transmitting' : 'Connected')
      : state === 'connecting' ? connectingText(record) : 'Offline';
    conn.querySelector('.text').textContent = text;
    conn.title = text;
    this.el.classList.toggle('sending', !!record.is_transmitting);

    const scanner = this.q('.scanner');
    scanner.hidden = config.mode !== 'Uniden';
    if (!scanner.hidden) {
      const info = record.scannerInfo;
      const open = info?.Property?.Mute === 'Unmute';
      const audio = this.q('.scanner-audio');
      audio.dataset.open = String(open);
      audio.textContent = info ? (open ? 'Open' : 'Muted') : 'No scanner';
      this.q('.scanner-text').textContent = info ? scannerText(info) : '';
    }

    const isVox = config.mode === 'VOX';
    this.q('.vox').hidden = !isVox;
    const marker = this.q('.meter[data-dir="tx"] .threshold');
    marker.hidden = !isVox;
    if (isVox && !this.voxDragging) {
      const t = Number(config.audio_threshold ?? 0);
      this.q('.vox-slider').value = String(t);
      this.q('.vox-value').textContent = String(t);
      marker.style.left = `${Math.max(0, Math.min(100, t))}%`;
    }
  }

  // The program reports a level only when it changes, so a meter holds its
  // value until the next report (0 at the end of a transmission).
  setLevel(dir, level) {
    const value = Math.max(0, Math.min(100, Math.trunc(Number(level) || 0)));
    const fill = this.q(`.meter[data-dir="${dir}"] .fill`);
    if (!fill) return;
    fill.style.width = `${value}%`;
    fill.classList.toggle('hot', value >= 75 && value < 92);
    fill.classList.toggle('clip', value >= 92);
    this.q(`.meter-value[data-dir="${dir}"]`).textContent = String(value);
  }

  setName(which, text) {
    const t = String(text ?? '').replace(/^(TX|RX): /, '');
    this.q(which === 'tx' ? '.tx-name' : '.rx-name').textContent = t || '—';
  }

  showError(message) {
    const box = this.q('.card-error');
    box.textContent = message;
    box.hidden = !message;
    clearTimeout(this.errorTimer);
    if (message) this.errorTimer = setTimeout(() => { box.hidden = true; }, 6000);
  }

  setupPtt() {
    const button = this.q('.ptt');
    const press = () => {
      if (this.keyed) return;
      this.keyed = true;
      button.classList.add('active');
      button.setAttribute('aria-pressed', 'true');
      button.textContent = 'Transmitting — release to stop';
      this.el.classList.add('keyed');
      this.bridge.call('ptt_pressed', this.id).catch((e) => {
        this.showError(`PTT failed: ${e.message}`);
        release();
      });
    };
    const release = () => {
      if (!this.keyed) return;
      this.keyed = false;
      button.classList.remove('active');
      button.setAttribute('aria-pressed', 'false');
      button.textContent = 'Push to talk';
      this.el.classList.remove('keyed');
      this.bridge.call('ptt_released', this.id).catch((e) => this.showError(`PTT release failed: ${e.message}`));
    };
    this.release = release;
    button.setAttribute('aria-pressed', 'false');
    button.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      button.focus();
      try { button.setPointerCapture(e.pointerId); } catch { /* pointer already gone */ }
      press();
    });
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture', 'pointerleave']) {
      button.addEventListener(type, release);
    }
    button.addEventListener('contextmenu', (e) => e.preventDefault());
    button.addEventListener('keydown', (e) => {
      if (e.code !== 'Space' && e.key !== ' ') return;
      e.preventDefault();
      if (!e.repeat) press();
    });
    button.addEventListener('keyup', (e) => {
      if (e.code !== 'Space' && e.key !== ' ') return;
      e.preventDefault();
      release();
    });
    button.addEventListener('blur', release);
  }

  setupVox() {
    const slider = this.q('.vox-slider');
    const out = this.q('.vox-value');
    const marker = this.q('.meter[data-dir="tx"] .threshold');
    slider.addEventListener('input', () => {
      this.voxDragging = true;
      out.textContent = slider.value;
      marker.style.left = `${slider.value}%`;
    });
    slider.addEventListener('change', () => {
      this.bridge.call('update_audio_threshold', this.id, Number(slider.value))
        .catch((e) => this.showError(`Threshold not saved: ${e.message}`))
        .finally(() => { this.voxDragging = false; });
    });
  }
}

export class ChannelBoard {
  constructor({ grid, empty, summary, template, bridge }) {
    Object.assign(this, { grid, empty, summary, template, bridge });
    this.cards = new Map();
    this.authorized = {};
    addEventListener('blur', () => this.releaseAll());
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) this.releaseAll();
    });
  }

  releaseAll() {
    for (const card of this.cards.values()) card.release();
  }

  // The answer of get_channel_overview: every configured channel.
  showOverview(overview) {
    const ids = Object.keys(overview ?? {});
    this.place(ids, (card, id) => {
      const entry = overview[id];
      if (entry.state === 'running' && entry.status) {
        card.update(this.withAuthorization(id, entry.status));
      } else {
        card.showIdle(entry);
      }
    });
    const running = ids.filter((id) => overview[id].state === 'running');
    const connected = running.filter((id) => overview[id].status?.connected).length;
    this.empty.hidden = ids.length > 0;
    this.summary.textContent = ids.length
      ? `${connected} of ${running.length} running connected · ${ids.length} configured` : '';
  }

  withAuthorization(id, status) {
    const record = { ...status };
    const auth = this.authorized[id];
    if (!record.name && auth?.name) record.name = auth.name;
    if (!record.description && auth?.description) record.description = auth.description;
    return record;
  }

  place(ids, fill) {
    for (const [id, card] of this.cards) {
      if (!ids.includes(id)) {
        card.release();
        card.el.remove();
        this.cards.delete(id);
      }
    }
    ids.forEach((id, index) => {
      let card = this.cards.get(id);
      if (!card) {
        card = new ChannelCard(id, this.template, this.bridge);
        this.cards.set(id, card);
      }
      fill(card, id);
      if (this.grid.children[index] !== card.el) this.grid.insertBefore(card.el, this.grid.children[index] ?? null);
    });
  }

  setLevel(id, dir, level) { this.cards.get(String(id))?.setLevel(dir, level); }
  setName(id, which, text) { this.cards.get(String(id))?.setName(which, text); }
}
