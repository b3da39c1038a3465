// The monitor view: one card per running channel with its state, level
// meters, talker names, push-to-talk button and VOX threshold.

import { INPUT_MS, INPUT_TR } from './settings.js';

const METER_DECAY_MS = 1500;

// What the scanner shows: department, channel or talkgroup (else the
// frequency), unit. The state record carries null when there is no status.
function scannerText(info) {
  const a = (element, name) => info?.[element]?.[name];
  const channel = a('TGID', 'Name') ?? a('TGID', 'TGID') ?? a('ConvFrequency', 'Name')
    ?? a('ConvFrequency', 'Freq') ?? a('SrchFrequency', 'Freq');
  return [a('Department', 'Name'), channel, a('UnitID', 'Name')].filter((p) => p).join(' · ');
}

function modeLabel(config) {
  const input = config?.input_device?.name ?? '';
  if (input === INPUT_TR) return 'Trunk Recorder';
  if (input === INPUT_MS) return 'Mindshare';
  return config?.mode ?? '—';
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
    this.decay = {};
    this.setupPtt();
    this.setupVox();
  }

  update(record) {
    const config = record.config ?? {};
    this.q('.name').textContent = record.name || this.id;
    this.q('.description').textContent = record.description || '';
    this.q('.mode').textContent = modeLabel(config);
    const conn = this.q('.conn');
    const state = record.connected ? 'up' : record.shutdown ? 'down' : 'connecting';
    conn.dataset.state = state;
    conn.querySelector('.text').textContent =
      state === 'up' ? (record.is_transmitting ? 'Transmitting' : 'Connected')
        : state === 'connecting' ? 'Connecting…' : 'Offline';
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

  setLevel(dir, level) {
    const value = Math.max(0, Math.min(100, Math.trunc(Number(level) || 0)));
    const fill = this.q(`.meter[data-dir="${dir}"] .fill`);
    if (!fill) return;
    fill.style.width = `${value}%`;
    fill.classList.toggle('hot', value >= 75 && value < 92);
    fill.classList.toggle('clip', value >= 92);
    this.q(`.meter-value[data-dir="${dir}"]`).textContent = String(value);
    // A meter that stops hearing from the program falls back to zero.
    clearTimeout(this.decay[dir]);
    if (value > 0) this.decay[dir] = setTimeout(() => this.setLevel(dir, 0), METER_DECAY_MS);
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

  show(status) {
    const ids = Object.keys(status ?? {});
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
      const record = { ...status[id] };
      const auth = this.authorized[id];
      if (!record.name && auth?.name) record.name = auth.name;
      if (!record.description && auth?.description) record.description = auth.description;
      card.update(record);
      if (this.grid.children[index] !== card.el) this.grid.insertBefore(card.el, this.grid.children[index] ?? null);
    });
    const connected = ids.filter((id) => status[id]?.connected).length;
    this.empty.hidden = ids.length > 0;
    this.summary.textContent = ids.length ? `${connected} of ${ids.length} connected` : '';
  }

  setLevel(id, dir, level) { this.cards.get(String(id))?.setLevel(dir, level); }
  setName(id, which, text) { this.cards.get(String(id))?.setName(which, text); }
}
