// The settings editor: the whole configuration document, general keys and one
// editor per channel. Keys the editor does not know are kept as they were.

import { el } from './dom.js';
import { RadioChannelsForm } from './radio_channels.js';

export const INPUT_TR = 'trunk-recorder simplestream via UDP';
export const INPUT_MS = 'Mindshare RTP via UDP';

function field(label, control, cls = '') {
  return el('label', { class: `field ${cls}` }, label, control);
}

function select(options, value) {
  const s = el('select');
  for (const o of options) {
    const [v, text] = Array.isArray(o) ? o : [o, o];
    s.append(el('option', { value: v, text }));
  }
  if (value != null && ![...s.options].some((o) => o.value === String(value))) {
    s.append(el('option', { value: String(value), text: String(value) }));
  }
  s.value = value == null ? '' : String(value);
  return s;
}

function numberOrUndefined(input, { integer = false } = {}) {
  const raw = input.value.trim();
  input.classList.remove('invalid');
  if (raw === '') return undefined;
  const n = Number(raw);
  if (!Number.isFinite(n) || (integer && !Number.isInteger(n))) {
    input.classList.add('invalid');
    throw new Error(`${input.closest('label')?.firstChild?.textContent ?? 'A field'}: "${raw}" is not a valid number`);
  }
  return n;
}

function setOrDelete(obj, key, value) {
  if (value === undefined || value === '') delete obj[key];
  else obj[key] = value;
}

function deviceKey(d) { return JSON.stringify([d?.id ?? null, d?.name ?? '']); }

// A picker over discovered devices that keeps the configured record when it
// is not (or no longer) in the list.
function devicePicker(devices, current, { allowNone, extra = [] }) {
  const s = el('select');
  const records = new Map();
  if (allowNone) s.append(el('option', { value: '', text: '(none)' }));
  for (const name of extra) {
    const key = `special:${name}`;
    records.set(key, { name });
    s.append(el('option', { value: key, text: name }));
  }
  for (const d of devices) {
    const key = deviceKey(d);
    if (records.has(key)) continue;
    records.set(key, d);
    s.append(el('option', { value: key, text: `${d.name}  (#${d.id})` }));
  }
  let value = '';
  if (current && typeof current === 'object' && current.name) {
    const special = extra.includes(current.name) ? `special:${current.name}` : null;
    value = special ?? deviceKey(current);
    if (!records.has(value)) {
      records.set(value, current);
      s.append(el('option', { value, text: `${current.name} (configured, not found now)` }));
    }
  }
  s.value = value;
  s.record = () => (s.value ? records.get(s.value) : undefined);
  return s;
}

class ChannelEditor {
  constructor(id, record, env, onRemove) {
    this.original = structuredClone(record ?? {});
    this.env = env;
    const r = this.original;
    const input = r.input_device ?? {};
    const rdc = r.radio_data_connection ?? {};
    const params = rdc.params ?? {};
    this.c = {};
    const c = this.c;

    c.id = el('input', { type: 'text', value: id, spellcheck: 'false', required: true });
    c.mode = select(['VOX', 'PTT', 'Uniden'], r.mode ?? 'VOX');
    const kind = input.name === INPUT_TR ? 'tr' : input.name === INPUT_MS ? 'ms' : 'card';
    c.kind = select([['card', 'Sound card'], ['tr', 'Trunk Recorder (UDP)'], ['ms', 'Mindshare RTP (UDP)']], kind);
    c.kind.name = 'input_kind';
    c.input = env.devices
      ? devicePicker(env.devices[0], kind === 'card' ? input : null, { allowNone: false })
      : el('input', { type: 'text', value: kind === 'card' ? (input.name ?? '') : '', placeholder: 'device name' });
    c.inputId = el('input', { type: 'number', step: '1', value: kind === 'card' ? (input.id ?? '') : '' });
    c.output = env.devices
      ? devicePicker(env.devices[1], r.output_device, { allowNone: true })
      : el('input', { type: 'text', value: r.output_device?.name ?? '', placeholder: 'device name' });
    c.outputId = el('input', { type: 'number', step: '1', value: r.output_device?.id ?? '' });
    c.threshold = el('input', { type: 'number', min: '0', max: '100', step: '1', value: r.audio_threshold ?? '' });
    c.silence = el('input', { type: 'number', min: '0', step: '0.1', value: r.vox_silence_time ?? '' });
    c.delay = el('input', { type: 'number', min: '0', step: '0.5', value: r.delay_seconds ?? '' });
    c.sourceName = el('input', { type: 'text', value: r.source_name ?? '' });
    c.pttMethod = select([['', '(none)'], 'Tone', 'GPIO'], r.ptt_method ?? '');
    c.rdcType = select([['', '(none)'], 'Uniden'], rdc.type ?? '');
    const ports = ['AUTO', ...(env.serialPorts ?? [])];
    c.port = select(ports, params.port ?? 'AUTO');
    c.baud = el('input', { type: 'number', step: '1', value: params.baud ?? '' , placeholder: '115200' });
    c.sendDept = el('input', { type: 'checkbox' });
    c.sendDept.checked = !!params.send_department_name;
    c.sendChan = el('input', { type: 'checkbox' });
    c.sendChan.checked = !!params.send_channel_name;
    c.sendUid = el('input', { type: 'checkbox' });
    c.sendUid.checked = !!params.send_uid;
    c.vid = el('input', { type: 'text', value: rdc.vid ?? '', placeholder: 'e.g. 0x0d8c' });
    c.pid = el('input', { type: 'text', value: rdc.pid ?? '', placeholder: 'e.g. 0x0012' });
    c.pin = el('input', { type: 'number', step: '1', value: rdc.ptt_pin ?? '' });
    c.udpPort = el('input', { type: 'number', step: '1', min: '1', max: '65535', value: input.port ?? '', placeholder: '5000' });
    c.talkgroups = el('input', { type: 'text', value: (input.talkgroups ?? []).join(', '), placeholder: 'e.g. 1001, 1002' });
    c.scanMode = select(['scan', 'priority_scan'], input.scan_mode ?? 'scan');
    c.radioChannels = new RadioChannelsForm(kind === 'ms' ? input.radio_channels : []);

    const remove = el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', text: 'Remove channel' });
    remove.addEventListener('click', () => onRemove(this));
    this.title = el('h3', { text: id || 'New channel' });
    c.id.addEventListener('input', () => { this.title.textContent = c.id.value || 'New channel'; });

    this.cardFields = el('div', { class: 'fields' },
      field(env.devices ? 'Input device' : 'Input device name', c.input, 'wide'),
      env.devices ? '' : field('Input device index', c.inputId));
    this.udpFields = el('div', { class: 'fields' },
      field('UDP port', c.udpPort),
      field('Scan mode', c.scanMode));
    this.trFields = el('div', { class: 'fields' }, field('Talkgroups, in priority order', c.talkgroups, 'wide'));
    this.msFields = el('div', { class: 'fields' },
      el('div', { class: 'field full' }, el('span', { text: 'Radio channels, the most important first' }),
        c.radioChannels.el));
    this.voxFields = el('div', { class: 'fields' },
      field('VOX threshold (0–100)', c.threshold), field('VOX silence time (s)', c.silence));
    this.unidenFields = el('div', { class: 'fields' },
      field('Serial port', c.port), field('Baud rate', c.baud),
      field('Send department name', c.sendDept, 'check'), field('Send channel name', c.sendChan, 'check'),
      field('Send unit id', c.sendUid, 'check'));
    this.gpioFields = el('div', { class: 'fields' },
      field('GPIO vendor id', c.vid), field('GPIO product id', c.pid), field('GPIO PTT pin', c.pin));

    this.el = el('fieldset', { class: 'panel channel-editor' },
      el('div', { class: 'panel-head' }, this.title, el('span', { class: 'push-right' }), remove),
      el('div', { class: 'fields' },
        field('Channel id', c.id), field('Mode', c.mode), field('Input', c.kind)),
      this.cardFields, this.udpFields, this.trFields, this.msFields, this.voxFields,
      el('div', { class: 'fields' },
        field('Source name', c.sourceName), field('Delay (s)', c.delay),
        field(env.devices ? 'Output device' : 'Output device name', c.output, env.devices ? 'wide' : ''),
        env.devices ? '' : field('Output device index', c.outputId),
        field('Radio PTT method', c.pttMethod), field('Radio data connection', c.rdcType)),
      this.unidenFields, this.gpioFields);
    for (const s of [c.mode, c.kind, c.pttMethod, c.rdcType]) s.addEventListener('change', () => this.refresh());
    this.refresh();
  }

  refresh() {
    const c = this.c;
    const kind = c.kind.value;
    this.cardFields.hidden = kind !== 'card';
    this.udpFields.hidden = kind === 'card';
    c.udpPort.closest('label').hidden = kind !== 'tr';
    this.trFields.hidden = kind !== 'tr';
    this.msFields.hidden = kind !== 'ms';
    this.voxFields.hidden = c.mode.value !== 'VOX' || kind !== 'card';
    this.unidenFields.hidden = c.rdcType.value !== 'Uniden' && c.mode.value !== 'Uniden';
    this.gpioFields.hidden = c.pttMethod.value !== 'GPIO';
  }

  // The channel id and record as they will be saved; throws on bad input.
  collect() {
    const c = this.c;
    const id = c.id.value.trim();
    if (!id) throw new Error('Every channel needs an id');
    const r = structuredClone(this.original);
    r.mode = c.mode.value;
    const kind = c.kind.value;
    const prevInput = this.original.input_device ?? {};
    let input;
    if (kind === 'card') {
      if (this.env.devices) {
        input = c.input.record();
        if (!input) throw new Error(`Channel ${id}: choose an input device`);
        input = structuredClone(input);
      } else {
        const name = c.input.value.trim();
        if (!name) throw new Error(`Channel ${id}: enter the input device name`);
        input = prevInput.name === name ? structuredClone(prevInput) : { name };
        input.name = name;
        setOrDelete(input, 'id', numberOrUndefined(c.inputId, { integer: true }));
      }
    } else {
      const name = kind === 'tr' ? INPUT_TR : INPUT_MS;
      input = prevInput.name === name ? structuredClone(prevInput) : { name };
      input.scan_mode = c.scanMode.value;
      if (kind === 'tr') {
        setOrDelete(input, 'port', numberOrUndefined(c.udpPort, { integer: true }));
        const groups = c.talkgroups.value.split(/[\s,]+/).filter(Boolean).map(Number);
        const bad = groups.some((g) => !Number.isInteger(g));
        c.talkgroups.classList.toggle('invalid', bad);
        if (bad) throw new Error(`Channel ${id}: talkgroups must be whole numbers`);
        input.talkgroups = groups;
      } else {
        input.radio_channels = c.radioChannels.collect(id);
      }
    }
    r.input_device = input;

    if (this.env.devices) {
      const out = c.output.record();
      if (out) r.output_device = structuredClone(out); else delete r.output_device;
    } else {
      const name = c.output.value.trim();
      if (name) {
        const prev = this.original.output_device ?? {};
        const out = prev.name === name ? structuredClone(prev) : { name };
        setOrDelete(out, 'id', numberOrUndefined(c.outputId, { integer: true }));
        r.output_device = out;
      } else delete r.output_device;
    }

    setOrDelete(r, 'audio_threshold', numberOrUndefined(c.threshold, { integer: true }));
    setOrDelete(r, 'vox_silence_time', numberOrUndefined(c.silence));
    setOrDelete(r, 'delay_seconds', numberOrUndefined(c.delay));
    setOrDelete(r, 'source_name', c.sourceName.value.trim());
    setOrDelete(r, 'ptt_method', c.pttMethod.value);

    const rdc = structuredClone(this.original.radio_data_connection ?? {});
    setOrDelete(rdc, 'type', c.rdcType.value);
    if (c.rdcType.value === 'Uniden' || r.mode === 'Uniden') {
      const params = rdc.params ?? {};
      params.port = c.port.value;
      setOrDelete(params, 'baud', numberOrUndefined(c.baud, { integer: true }));
      params.send_department_name = c.sendDept.checked;
      params.send_channel_name = c.sendChan.checked;
      params.send_uid = c.sendUid.checked;
      rdc.params = params;
    }
    if (c.pttMethod.value === 'GPIO') {
      setOrDelete(rdc, 'vid', c.vid.value.trim());
      setOrDelete(rdc, 'pid', c.pid.value.trim());
      setOrDelete(rdc, 'ptt_pin', numberOrUndefined(c.pin, { integer: true }));
    }
    if (Object.keys(rdc).length) r.radio_data_connection = rdc; else delete r.radio_data_connection;
    return [id, r];
  }
}

// What get_config shows in place of a stored API key.
const MASKED_KEY = '********';

export class SettingsEditor {
  constructor(form, bridge) {
    this.form = form;
    this.bridge = bridge;
    this.list = form.querySelector('#channel-editors');
    this.status = form.querySelector('#save-status');
    this.key = form.querySelector('#cfg-api_key');
    this.editors = [];
    this.config = null;
    this.body = form.querySelector('#settings-body');
    this.loading = 0;
    const toggle = form.querySelector('#toggle-key');
    toggle.addEventListener('click', () => {
      const show = this.key.type === 'password';
      this.key.type = show ? 'text' : 'password';
      toggle.textContent = show ? 'Hide' : 'Show';
      toggle.setAttribute('aria-pressed', String(show));
    });
    form.querySelector('#add-channel').addEventListener('click', () => {
      const editor = this.addEditor('', { mode: 'VOX', audio_threshold: 20, vox_silence_time: 1 });
      editor.c.id.focus();
    });
    form.querySelector('#settings-reload').addEventListener('click', () => this.load());
    this.dirty = false;
    form.addEventListener('input', () => { this.dirty = true; });
    form.addEventListener('change', () => { this.dirty = true; });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
  }

  setStatus(text, kind) {
    this.status.textContent = text;
    this.status.className = `save-status ${kind ?? ''}`;
  }

  // Asks the program for an optional list; nothing when it has no such operation.
  async optional(op) {
    try {
      return await this.bridge.call(op);
    } catch {
      return null;
    }
  }

  async load() {
    this.setStatus('Loading…', 'busy');
    this.setLoading(+1);
    try {
      const [config, devices, serialPorts] = await Promise.all([
        this.bridge.call('get_config'), this.optional('get_audio_devices'), this.optional('find_serial_ports')]);
      this.env = {
        devices: Array.isArray(devices) && devices.length === 2 ? devices : null,
        serialPorts: Array.isArray(serialPorts) ? serialPorts : [],
      };
      this.render(config);
      this.dirty = false;
      this.setStatus('', '');
    } catch (e) {
      this.setStatus(`Could not load the configuration: ${e.message}`, 'bad');
    } finally {
      this.setLoading(-1);
    }
  }

  // The fields stay disabled while any load is under way: its answer replaces
  // the whole form.
  setLoading(delta) {
    this.loading += delta;
    this.body.disabled = this.loading > 0;
    this.form.setAttribute('aria-busy', String(this.loading > 0));
  }

  render(config) {
    this.config = structuredClone(config ?? {});
    delete this.config.enable_rx;
    const f = this.form;
    this.showKey();
    f.querySelector('#cfg-gui_interface').value = this.config.gui_interface ?? '';
    f.querySelector('#cfg-gui_port').value = this.config.gui_port ?? '';
    f.querySelector('#cfg-log_level').value = this.config.log_level ?? 'INFO';
    this.list.replaceChildren();
    this.editors = [];
    for (const [id, record] of Object.entries(this.config.channels ?? {})) this.addEditor(id, record);
  }

  // The program sends a stored key only as a mask: the field stays empty and
  // says that a key is kept.
  showKey() {
    const stored = this.config?.api_key === MASKED_KEY;
    this.key.value = stored ? '' : (this.config?.api_key ?? '');
    this.key.placeholder = stored ? 'Stored key kept; type a new one to replace it' : '';
  }

  addEditor(id, record) {
    const editor = new ChannelEditor(id, record, this.env ?? { devices: null, serialPorts: [] },
      (ed) => this.removeEditor(ed));
    this.editors.push(editor);
    this.list.append(editor.el);
    return editor;
  }

  removeEditor(editor) {
    const name = editor.c.id.value || 'this channel';
    if (!confirm(`Remove ${name} from the configuration? It is gone once you save.`)) return;
    editor.el.remove();
    this.editors = this.editors.filter((e) => e !== editor);
  }

  collect() {
    const doc = structuredClone(this.config ?? {});
    const f = this.form;
    // The program keeps its stored key unless the operator typed a new one.
    const key = this.key.value.trim();
    if (key) doc.api_key = key; else delete doc.api_key;
    setOrDelete(doc, 'gui_interface', f.querySelector('#cfg-gui_interface').value.trim());
    const port = numberOrUndefined(f.querySelector('#cfg-gui_port'), { integer: true });
    if (port !== undefined && (port < 1 || port > 65535)) throw new Error('GUI port must be between 1 and 65535');
    setOrDelete(doc, 'gui_port', port);
    doc.log_level = f.querySelector('#cfg-log_level').value;
    const channels = {};
    for (const editor of this.editors) {
      const [id, record] = editor.collect();
      if (Object.hasOwn(channels, id)) throw new Error(`Channel id ${id} is used twice`);
      channels[id] = record;
    }
    doc.channels = channels;
    return doc;
  }

  async save() {
    let doc;
    try {
      doc = this.collect();
    } catch (e) {
      this.setStatus(e.message, 'bad');
      return;
    }
    const button = this.form.querySelector('#settings-save');
    button.disabled = true;
    this.setStatus('Saving and restarting channels…', 'busy');
    try {
      const ok = await this.bridge.call('update_config', doc);
      if (ok === true) {
        this.config = doc;
        if (doc.api_key) this.config.api_key = MASKED_KEY;
        this.showKey();
        this.dirty = false;
        this.setStatus(`Saved at ${new Date().toLocaleTimeString()}`, 'ok');
        this.form.dispatchEvent(new CustomEvent('saved'));
      } else {
        this.setStatus('The program could not save this configuration; see the log for details.', 'bad');
      }
    } catch (e) {
      this.setStatus(`Not saved: ${e.message}`, 'bad');
    } finally {
      button.disabled = false;
    }
  }
}
