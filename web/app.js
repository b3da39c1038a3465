// The VemoStream page: wires the bridge to the monitor, the log and the
// settings, offers the page callbacks the program calls, and keeps the
// heartbeat going so that the program keeps sending.

import { Bridge } from './bridge.js';
import { ChannelBoard } from './channels.js';
import { LogView } from './log_view.js';
import { SettingsEditor } from './settings.js';

const HEARTBEAT_MS = 10000;
const STATUS_MS = 2000;

const $ = (sel) => document.querySelector(sel);

const log = new LogView($('#log'), {
  followNote: $('#log-follow'), bottomButton: $('#log-bottom'), clearButton: $('#log-clear'),
});

// The functions the program calls, by their exact names and argument orders.
const pageCallbacks = {
  updateAudioLevel(channelId, txRx, level) { board.setLevel(channelId, txRx, level); },
  updateSenderName(channelId, text) { board.setName(channelId, 'rx', text); },
  updateTxRadioSenderName(channelId, text) { board.setName(channelId, 'tx', text); },
  log_output(text) { log.append(text); },
};
Object.assign(window, pageCallbacks);

const bridge = new Bridge({
  onCallback(fn, args) {
    const f = Object.hasOwn(pageCallbacks, fn) ? pageCallbacks[fn] : null;
    if (f) f(...args);
  },
  onState(state) {
    const box = $('#link-state');
    box.dataset.state = state;
    box.querySelector('.text').textContent =
      state === 'up' ? 'Connected' : state === 'connecting' ? 'Connecting…'
        : state === 'locked' ? 'Open the page again from the link VemoStream printed or its tray icon'
          : 'Program not reachable';
    if (state === 'up') onConnected();
  },
});

const board = new ChannelBoard({
  grid: $('#channels'), empty: $('#no-channels'), summary: $('#channel-summary'),
  template: $('#channel-card'), bridge,
});
const settings = new SettingsEditor($('#settings'), bridge);

async function heartbeat() {
  if (!bridge.open) return;
  try {
    await bridge.call('heartbeat');
  } catch { /* the next beat tries again */ }
}

async function refreshAuthorized() {
  try {
    board.authorized = (await bridge.call('get_authorized_channels')) ?? {};
  } catch { /* keep the last answer */ }
}

async function refreshStatus() {
  if (!bridge.open) return;
  try {
    board.showOverview(await bridge.call('get_channel_overview'));
  } catch { /* shown as a lost link by the bridge state */ }
}

// What was logged before this page connected (start-up warnings included).
async function loadLogHistory() {
  try {
    log.prefill((await bridge.call('get_recent_log')) ?? []);
  } catch { /* live lines still arrive */ }
}

async function loadEnvironment() {
  try {
    const facts = await bridge.call('get_environment');
    $('#env-file').textContent = facts.env_file;
    const list = $('#environment-facts');
    list.replaceChildren();
    const row = (name, value) => {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.textContent = value ?? 'not set';
      dd.classList.toggle('missing', value === null || value === undefined);
      list.append(dt, dd);
    };
    row('Environment', facts.environment);
    for (const v of facts.variables ?? []) row(v.name, v.value === null ? null : String(v.value));
  } catch { /* the panel stays empty */ }
}

async function onConnected() {
  await loadLogHistory();
  await heartbeat();
  loadEnvironment();
  bridge.call('get_version').then((v) => { $('#version').textContent = `v${v}`; }).catch(() => {});
  await refreshAuthorized();
  await refreshStatus();
  settings.load();
}

setInterval(heartbeat, HEARTBEAT_MS);
setInterval(refreshStatus, STATUS_MS);
$('#settings').addEventListener('saved', async () => {
  await refreshAuthorized();
  await refreshStatus();
});

// Tabs.
function showView(name) {
  for (const v of ['monitor', 'settings']) {
    $(`#view-${v}`).hidden = v !== name;
    $(`#tab-${v}`).setAttribute('aria-selected', String(v === name));
  }
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  // The VOX sliders may have changed the document since it was read.
  if (name === 'settings' && !settings.dirty && bridge.open) settings.load();
}
$('#tab-monitor').addEventListener('click', () => showView('monitor'));
$('#tab-settings').addEventListener('click', () => showView('settings'));
$('#goto-settings').addEventListener('click', (e) => { e.preventDefault(); showView('settings'); });
showView(location.hash === '#settings' ? 'settings' : 'monitor');

// Closing the program.
const dialog = $('#confirm-close');
$('#close-program').addEventListener('click', () => dialog.showModal());
dialog.addEventListener('close', () => {
  if (dialog.returnValue !== 'close') return;
  board.releaseAll();
  bridge.stopped = true;
  const closed = () => {
    bridge.stop();
    $('#closed-overlay').hidden = false;
  };
  // The program ends during the call: the lost connection is the answer.
  bridge.call('close_program').then(closed, closed);
  setTimeout(closed, 3000);
});

bridge.connect();
