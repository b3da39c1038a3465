// The real program in headless Chromium, against the loopback audio server and
// authorization API: a connected channel, push-to-talk reaching the audio
// server, another member heard (its name and the RX meter), settings that
// restart the channels, and closing the program.
// The channel's input is a trunk-recorder UDP feed on a free loopback port, so
// no sound card is needed; push-to-talk works on any input kind.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import {
  ARTIFACTS, freeTcpPort, freeUdpPort, guiServerUp, logText as readLogs, openBrowser, printedPageUrl, waitFor,
  within,
} from './helpers.mjs';

const PROGRAM = process.env.VEMOSTREAM;
const SERVER = process.env.TEST_AUDIO_SERVER;
const AUTHORIZED = [{ id: 'chan1', name: 'North', description: 'Fire' }];

// Children still running when node leaves for any reason are killed.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

function track(child) {
  children.add(child);
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return exit;
}

// The audio server's event lines, in arrival order.
class AudioServer {
  constructor(dir) {
    this.events = [];
    this.proc = spawn(SERVER, [JSON.stringify(AUTHORIZED)], { cwd: dir, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exit = track(this.proc);
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      try { this.events.push(JSON.parse(line)); } catch { /* not an event line */ }
    });
  }

  async ready() {
    return waitFor(() => this.events.find((e) => e.event === 'ready'), 'the audio server');
  }

  // Text frames on a path, their data parsed, with the connection they came on.
  messages(path) {
    return this.events
      .filter((e) => e.event === 'frame' && e.text && e.path === path)
      .map((e) => ({ connection: e.connection, ...JSON.parse(e.data) }));
  }

  // Plays another member's transmission (tx_start, 60 ms tone packets in real
  // time, tx_end) to the newest connection on order.path.
  play(order) {
    this.proc.stdin.write(`${JSON.stringify({ play: order })}\n`);
  }

  played(path) {
    return this.events.filter((e) => e.event === 'played' && e.path === path);
  }

  connections(path) {
    return this.events.filter((e) => e.event === 'connection' && e.path === path);
  }

  async stop() {
    this.proc.stdin.end();
    await within(this.exit, 5000, 'the audio server to end').catch(() => this.proc.kill('SIGKILL'));
  }
}

describe('VemoStream program', { timeout: 180000 }, () => {
  let dir; let server; let program; let exit; let context; let page; let url; let pageUrl; let output = '';
  let udpPort;
  const configFile = () => join(dir, 'config.json');
  const readConfig = () => JSON.parse(readFileSync(configFile(), 'utf8'));
  const logText = () => readLogs(join(dir, 'logfiles'));
  const card = '[data-channel="chan1"]';

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vemo-program-e2e-'));
    mkdirSync(join(dir, 'certs'));
    mkdirSync(ARTIFACTS, { recursive: true });
    server = new AudioServer(dir);
    const ready = await server.ready();

    const guiPort = await freeTcpPort();
    udpPort = await freeUdpPort();
    writeFileSync(configFile(), JSON.stringify({
      api_key: 'e2e-key-42',
      gui_interface: '127.0.0.1',
      gui_port: guiPort,
      log_level: 'INFO',
      channels: {
        chan1: {
          mode: 'PTT',
          input_device: { name: 'trunk-recorder simplestream via UDP', port: udpPort, talkgroups: [1001] },
          source_name: 'Desk one',
          // Received audio plays on the test PulseAudio server's null sink.
          output_device: { name: 'pulse - vemo_test_sink', id: 0, pulse_sink_name: 'vemo_test_sink' },
        },
      },
    }, null, 4));
    url = `http://127.0.0.1:${guiPort}/`;

    const env = { ...process.env };
    for (const key of ['API_URL_PROD', 'AUDIO_SERVER_URL_PROD', 'AUDIO_SERVER_PORT_PROD']) delete env[key];
    Object.assign(env, {
      API_URL_PROD: ready.base_url,
      AUDIO_SERVER_URL_PROD: 'localhost',
      AUDIO_SERVER_PORT_PROD: String(ready.port),
      SSL_CERT_FILE: ready.ca_file,
      SSL_CERT_DIR: join(dir, 'certs'),
    });
    program = spawn(PROGRAM, ['--headless', '--enable_rx', '-c', configFile()], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    exit = track(program);
    program.stdout.on('data', (d) => { output += d; });
    program.stderr.resume();
    pageUrl = await waitFor(() => {
      if (program.exitCode !== null) throw new Error(`vemostream ended early:\n${output}`);
      return printedPageUrl(output);
    }, 'the printed page address');
    await waitFor(() => guiServerUp(pageUrl), 'the GUI server');

    ({ context, page } = await openBrowser(join(dir, 'profile')));
  });

  after(async () => {
    await context?.close().catch(() => {});
    if (program && program.exitCode === null && program.signalCode === null) {
      program.kill('SIGKILL');
      console.log(`vemostream output:\n${output}`);
    }
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('loads, heartbeats and shows the channel connected', async () => {
    assert.equal(pageUrl.startsWith(url), true);
    await page.goto(pageUrl);
    assert.equal(page.url().split('#')[0], url);
    await page.waitForSelector('#link-state[data-state="up"]');
    await page.waitForSelector(`${card} .conn[data-state="up"]`, { timeout: 20000 });
    assert.equal(await page.textContent(`${card} .name`), 'North');
    assert.equal(await page.textContent(`${card} .description`), 'Fire');
    assert.equal(await page.textContent(`${card} .mode`), 'Trunk Recorder');
    // Log records reach the page only while its heartbeat holds.
    await page.waitForFunction(() => document.querySelectorAll('#log div').length > 0);
    await waitFor(() => server.messages('/chan1').some((m) => m.action === 'login'), 'the login');
    assert.equal(server.connections('/chan1')[0].api_key, 'e2e-key-42');
    await page.screenshot({ path: join(ARTIFACTS, 'gui-program.png') });
  });

  test('holding push-to-talk sends tx_start, releasing it tx_end', async () => {
    const ptt = page.locator(`${card} .ptt`);
    await ptt.hover();
    await page.mouse.down();
    const start = await waitFor(
      () => server.messages('/chan1').find((m) => m.action === 'tx_start'), 'tx_start on /chan1');
    assert.equal(start.sourceName, 'Desk one');
    assert.match(await ptt.getAttribute('class'), /active/);
    assert.equal(server.messages('/chan1').some((m) => m.action === 'tx_end'), false);
    await page.mouse.up();
    const end = await waitFor(
      () => server.messages('/chan1').find((m) => m.action === 'tx_end'), 'tx_end on /chan1');
    assert.equal(end.startTimeKey, start.startTimeKey);
    assert.doesNotMatch(await ptt.getAttribute('class'), /active/);
  });

  test('a feed\'s call moves the TX meter and holds it at a steady level', async () => {
    const txValue = `${card} .meter-value[data-dir="tx"]`;
    const level = async () => Number(await page.textContent(txValue));
    assert.equal(await level(), 0);
    // Simplestream audio blocks: a 4-byte little-endian metadata length, the
    // metadata, then 60 ms of a steady 8 kHz tone as 16-bit samples.
    const block = (n) => {
      const meta = Buffer.from(JSON.stringify({ event: 'audio', talkgroup: 1001, src: 42, audio_sample_rate: 8000 }));
      const pcm = Buffer.alloc(480 * 2);
      for (let i = 0; i < 480; i += 1) pcm.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * (n * 480 + i) / 8000)), i * 2);
      const head = Buffer.alloc(4);
      head.writeUInt32LE(meta.length);
      return Buffer.concat([head, meta, pcm]);
    };
    const socket = createSocket('udp4');
    const count = (action) => server.messages('/chan1').filter((m) => m.action === action).length;
    const before = count('tx_start');
    const endsBefore = count('tx_end');
    const sent = [];
    try {
      let n = 0;
      const timer = setInterval(() => socket.send(block(n++), udpPort, '127.0.0.1'), 60);
      try {
        await waitFor(() => count('tx_start') > before,
          'the feed\'s tx_start');
        await page.waitForFunction((sel) => Number(document.querySelector(sel)?.textContent) > 0, txValue,
          { timeout: 10000 });
        // The level stays up while the steady tone goes on (the program
        // reports it only when it changes).
        for (let i = 0; i < 5; i += 1) {
          await new Promise((r) => { setTimeout(r, 200); });
          sent.push(await level());
        }
      } finally {
        clearInterval(timer);
      }
    } finally {
      socket.close();
    }
    assert.equal(sent.every((v) => v > 0), true, `TX levels while sending: ${sent}`);
    // The silence rule ends the call; the meter falls to 0 with its tx_end.
    await waitFor(() => count('tx_end') > endsBefore, 'the feed\'s tx_end');
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '0', txValue, { timeout: 10000 });
  });

  test('another member is heard: its name and the RX level on the card', async () => {
    const rxName = `${card} .rx-name`;
    const rxValue = `${card} .meter-value[data-dir="rx"]`;
    const textOf = (sel) => page.textContent(sel);
    assert.equal(await textOf(rxName), '—');
    server.play({ path: '/chan1', member: 9, name: 'Engine 7', packets: 40 });
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'Engine 7', rxName,
      { timeout: 10000 });
    await page.waitForFunction((sel) => Number(document.querySelector(sel)?.textContent) > 0, rxValue,
      { timeout: 10000 });
    assert.equal(await page.locator(`${card} .meter[data-dir="rx"] .fill`).evaluate((e) => e.style.width !== '0%'),
      true);
    await page.screenshot({ path: join(ARTIFACTS, 'gui-program-rx.png') });
    // Its tx_end drops the meter to 0; the RX time-out then clears the name.
    await waitFor(() => server.played('/chan1').length > 0, 'the transmission to be played');
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '0', rxValue,
      { timeout: 10000 });
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '—', rxName,
      { timeout: 10000 });
    // The player was built on the test sink.
    assert.match(logText(), /PULSE_SINK vemo_test_sink/);
  });

  test('saved settings reach the file and restart the channel', async () => {
    const before = server.connections('/chan1').length;
    await page.click('#tab-settings');
    await page.waitForSelector('.channel-editor');
    await page.selectOption('#cfg-log_level', 'DEBUG');
    const editor = page.locator('.channel-editor').filter({ has: page.locator('h3', { hasText: 'chan1' }) });
    await editor.getByLabel('Source name').fill('Desk two');
    await page.click('#settings-save');
    await page.waitForSelector('#save-status.ok', { timeout: 30000 });

    const saved = readConfig();
    assert.equal(saved.log_level, 'DEBUG');
    assert.equal(saved.channels.chan1.source_name, 'Desk two');
    assert.equal(saved.channels.chan1.mode, 'PTT');
    assert.equal(saved.api_key, 'e2e-key-42');
    assert.equal('enable_rx' in saved, false);

    // A new connection for the channel, which logs in again.
    const fresh = await waitFor(() => server.connections('/chan1')[before], 'a new connection for /chan1');
    await waitFor(() => server.messages('/chan1')
      .some((m) => m.connection === fresh.id && m.action === 'login'), 'the login on the new connection');

    // The restarted channel talks with the new source name.
    await page.click('#tab-monitor');
    await page.waitForSelector(`${card} .conn[data-state="up"]`, { timeout: 20000 });
    const ptt = page.locator(`${card} .ptt`);
    await ptt.hover();
    await page.mouse.down();
    const start = await waitFor(() => server.messages('/chan1')
      .find((m) => m.connection === fresh.id && m.action === 'tx_start'), 'tx_start after the restart');
    assert.equal(start.sourceName, 'Desk two');
    await page.mouse.up();
    await waitFor(() => server.messages('/chan1')
      .some((m) => m.connection === fresh.id && m.action === 'tx_end'), 'tx_end after the restart');
  });

  test('close program ends the process with status 0', async () => {
    await page.click('#close-program');
    await page.click('#confirm-close button[value="close"]');
    const { code, signal } = await within(exit, 20000, 'vemostream to end');
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.match(logText() + output, /Shutting down based on user request from GUI/);
    // The secret and the API key appear in no log file.
    assert.equal(logText().includes(new URL(pageUrl).searchParams.get('token')), false);
    assert.equal(logText().includes('e2e-key-42'), false);
    await page.waitForSelector('#closed-overlay:not([hidden])');
  });
});
