// The page in headless Chromium against the gui_test_app program: loading and
// heartbeat, every configured channel with its state, the log's history,
// meters, push-to-talk, saving settings to the file, a console free of errors,
// closing the program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  ARTIFACTS, freeTcpPort, guiServerUp, logText as readLogs, openBrowser, printedPageUrl, waitFor, within,
} from './helpers.mjs';

const APP = process.env.GUI_TEST_APP;
const WEB = process.env.WEB_DIR;

const CONFIG = {
  api_key: 'test-key-123',
  gui_interface: '127.0.0.1',
  gui_port: 0,
  log_level: 'INFO',
  channels: {
    ch1: { mode: 'VOX', input_device: { name: 'pulse - default', id: 0, pulse_source_name: null },
           audio_threshold: 25, vox_silence_time: 1, source_name: 'Base station' },
    ch2: { mode: 'PTT', input_device: { name: 'USB Audio Device', id: 3 }, delay_seconds: 0 },
    ch3: { mode: 'PTT', input_device: { name: 'USB Audio Device', id: 3 } },
    ch4: { mode: 'PTT', input_device: { name: 'USB Audio Device', id: 3 } },
  },
};
const AUTHORIZED = [
  { id: 'ch1', name: 'Fire Dispatch', description: 'County fire, main dispatch channel' },
  { id: 'ch2', name: 'Operations 2', description: 'Tactical talk-around' },
  { id: 'ch4', name: 'Quiet', description: 'No demo levels' },
];
const CARDS = Object.keys(CONFIG.channels).length;

describe('VemoStream page', () => {
  let dir; let port; let app; let exit; let context; let page; let url; let pageUrl; let output = '';
  const logText = () => readLogs(join(dir, 'logs'));
  const consoleErrors = [];
  const watchConsole = (p) => {
    p.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(`${p.url()}: ${m.text()}`); });
    p.on('pageerror', (e) => consoleErrors.push(`${p.url()}: ${e.message}`));
  };

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vemo-gui-e2e-'));
    mkdirSync(ARTIFACTS, { recursive: true });
    port = await freeTcpPort();
    writeFileSync(join(dir, 'config.json'), JSON.stringify({ ...CONFIG, gui_port: port }, null, 4));
    url = `http://127.0.0.1:${port}/`;
    app = spawn(APP, ['--config', join(dir, 'config.json'), '--web', WEB, '--port', String(port),
      '--logs', join(dir, 'logs'), '--authorized', JSON.stringify(AUTHORIZED), '--demo'],
    { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
    app.stdout.on('data', (d) => { output += d; });
    exit = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
    pageUrl = await waitFor(() => printedPageUrl(output), 'the printed page address');
    await waitFor(() => guiServerUp(pageUrl), 'the GUI server');
    ({ context, page } = await openBrowser(join(dir, 'profile')));
    watchConsole(page);
  });

  after(async () => {
    await context?.close().catch(() => {});
    if (app && app.exitCode === null && app.signalCode === null) app.kill('SIGKILL');
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('only the printed address opens the page, which then drops the secret from it', async () => {
    const bare = await fetch(url);
    assert.equal(bare.status, 403);
    assert.doesNotMatch(await bare.text(), /<html/i);
    assert.equal((await fetch(`${url}?token=${'0'.repeat(64)}`)).status, 403);
    assert.equal(new URL(pageUrl).port, String(port));
    await page.goto(pageUrl);
    assert.equal(page.url().split('#')[0], url);
    const [cookie] = await context.cookies(url);
    assert.equal(cookie.name, `vemo_session_${port}`);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(await page.evaluate(() => document.cookie), '');
  });

  test('loads, heartbeats and shows every configured channel', async () => {
    await page.goto(url);
    await page.waitForSelector('#link-state[data-state="up"]');
    await page.waitForFunction((n) => document.querySelectorAll('#channels .card').length === n, CARDS);
    assert.equal(await page.textContent('[data-channel="ch1"] .name'), 'Fire Dispatch');
    assert.equal(await page.textContent('#version'), 'v0.3.0');
    // Callbacks flow only after a heartbeat: log records and meters arrive.
    await page.waitForFunction(() => document.querySelectorAll('#log div').length > 0);
    await page.waitForFunction(
      () => Number(document.querySelector('[data-channel="ch1"] .meter-value[data-dir="rx"]').textContent) > 0);
    assert.equal(await page.isVisible('[data-channel="ch1"] .vox'), true);
    assert.equal(await page.isVisible('[data-channel="ch2"] .vox'), false);
    await page.screenshot({ path: join(ARTIFACTS, 'gui.png') });
  });

  test('a configured channel the key may not use is listed with the reason', async () => {
    await page.waitForFunction(() => document.querySelector('[data-channel="ch3"] .conn .text')
      ?.textContent === 'not authorized for this key');
    assert.equal(await page.isDisabled('[data-channel="ch3"] .ptt'), true);
    assert.equal(await page.textContent('[data-channel="ch2"] .mode'), 'PTT');
    assert.equal(await page.textContent('[data-channel="ch1"] .mode'), 'VOX');
  });

  test('a channel that cannot reach its server tells the attempt and the last error', async () => {
    // The test program's audio server is a closed port.
    const text = '[data-channel="ch2"] .conn .text';
    await page.waitForFunction((sel) => /^Connecting \(attempt \d+, last error: .*refused.*\)$/i
      .test(document.querySelector(sel)?.textContent ?? ''), text, { timeout: 15000 });
    assert.equal(await page.getAttribute('[data-channel="ch2"] .conn', 'title'), await page.textContent(text));
  });

  test('the log shows what happened before the page opened', async () => {
    const fresh = await context.newPage();
    watchConsole(fresh);
    try {
      await fresh.goto(url);
      await fresh.waitForFunction(() => document.querySelector('#log').textContent
        .includes('Channel ch3 is in configdata but not in refreshed authorized_channels'));
      const first = await fresh.textContent('#log div:first-child');
      assert.match(first, / - INFO - /);
    } finally {
      await fresh.close();
    }
  });

  test('a meter holds its level until the program reports another', async () => {
    const held = await context.newPage();
    watchConsole(held);
    try {
      await held.clock.install();
      await held.goto(url);
      await held.waitForSelector('[data-channel="ch4"]');
      const value = () => held.textContent('[data-channel="ch4"] .meter-value[data-dir="tx"]');
      await held.evaluate(() => window.updateAudioLevel('ch4', 'tx', 63));
      assert.equal(await value(), '63');
      // Long after any decay would have run: the program does not repeat an
      // unchanged level while the channel transmits.
      await held.clock.runFor(10000);
      assert.equal(await value(), '63');
      await held.evaluate(() => window.updateAudioLevel('ch4', 'tx', 0));
      assert.equal(await value(), '0');
    } finally {
      await held.close();
    }
  });

  test('push-to-talk keys while held, by pointer and by space bar', async () => {
    const ptt = page.locator('[data-channel="ch2"] .ptt');
    await ptt.hover();
    await page.mouse.down();
    await waitFor(() => logText().includes('PTT pressed on channel ch2'), 'the PTT press');
    assert.match(await ptt.getAttribute('class'), /active/);
    await page.mouse.up();
    await waitFor(() => logText().includes('PTT released on channel ch2'), 'the PTT release');
    assert.doesNotMatch(await ptt.getAttribute('class'), /active/);

    const ptt1 = page.locator('[data-channel="ch1"] .ptt');
    await ptt1.focus();
    await page.keyboard.down('Space');
    await waitFor(() => logText().includes('PTT pressed on channel ch1'), 'the keyboard press');
    await page.keyboard.up('Space');
    await waitFor(() => logText().includes('PTT released on channel ch1'), 'the keyboard release');
  });

  test('the VOX slider stores the threshold', async () => {
    await page.locator('[data-channel="ch1"] .vox-slider').fill('40');
    await waitFor(() => JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8'))
      .channels.ch1.audio_threshold === 40, 'the threshold in the file');
  });

  test('the settings fields wait for the configuration they will show', async () => {
    // A second page whose get_config answers are held back until released.
    const slow = await context.newPage();
    const held = [];
    let holding = true;
    await slow.routeWebSocket(/\/bridge$/, (ws) => {
      const server = ws.connectToServer();
      const configCalls = new Set();
      ws.onMessage((m) => {
        const msg = JSON.parse(m);
        if (msg.op === 'get_config') configCalls.add(msg.id);
        server.send(m);
      });
      server.onMessage((m) => {
        const msg = JSON.parse(m);
        if (msg.type === 'result' && configCalls.has(msg.id) && holding) held.push(() => ws.send(m));
        else ws.send(m);
      });
    });
    try {
      await slow.goto(`${url}#settings`);
      await waitFor(() => held.length > 0, 'the held configuration');
      assert.equal(await slow.isDisabled('#cfg-log_level'), true);
      assert.equal(await slow.isDisabled('#settings-save'), true);
      holding = false;
      held.forEach((send) => send());
      await slow.waitForSelector('#cfg-log_level:enabled');
      assert.equal(await slow.inputValue('#cfg-log_level'), 'INFO');
      await slow.waitForSelector('.channel-editor');
    } finally {
      await slow.close();
    }
  });

  test('settings are saved to the configuration file', async () => {
    await page.click('#tab-settings');
    await page.waitForSelector('.channel-editor');
    // The stored key never reaches the page; saving keeps it.
    assert.equal(await page.inputValue('#cfg-api_key'), '');
    assert.match(await page.getAttribute('#cfg-api_key', 'placeholder'), /Stored key kept/);
    assert.equal((await page.content()).includes('test-key-123'), false);
    await page.selectOption('#cfg-log_level', 'DEBUG');
    const editor = page.locator('.channel-editor').filter({ has: page.locator('h3', { hasText: 'ch2' }) });
    await editor.getByLabel('Source name').fill('Ops desk');
    await page.screenshot({ path: join(ARTIFACTS, 'gui-settings.png') });
    await page.click('#settings-save');
    await page.waitForSelector('#save-status.ok', { timeout: 20000 });
    const saved = JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8'));
    assert.equal(saved.log_level, 'DEBUG');
    assert.equal(saved.channels.ch2.source_name, 'Ops desk');
    assert.equal(saved.api_key, 'test-key-123');
    assert.equal(saved.channels.ch1.audio_threshold, 40);
    assert.deepEqual(saved.channels.ch1.input_device, CONFIG.channels.ch1.input_device);
    assert.equal('enable_rx' in saved, false);
    await page.click('#tab-monitor');
    await page.waitForFunction((n) => document.querySelectorAll('#channels .card').length === n, CARDS);
  });

  test('Mindshare radio channels are edited as rows, in order of importance', async () => {
    await page.click('#tab-settings');
    await page.waitForSelector('.channel-editor');
    const editor = page.locator('.channel-editor').filter({ has: page.locator('h3', { hasText: 'ch4' }) });
    await editor.locator('select[name="input_kind"]').selectOption('ms');
    const add = editor.getByRole('button', { name: 'Add radio channel' });
    const row = (i) => editor.locator('.rc-row').nth(i);
    await add.click();
    await row(0).getByLabel('Name').fill('South');
    await row(0).getByLabel('Radio port').fill('6011');
    await add.click();
    await row(1).getByLabel('Name').fill('North');
    await row(1).getByLabel('Console port').fill('6000');
    await row(1).getByLabel('Radio port').fill('6001');
    await row(1).getByLabel('Multicast group').fill('239.1.1.10');
    await row(1).getByRole('button', { name: '↑' }).click();
    await page.screenshot({ path: join(ARTIFACTS, 'gui-radio-channels.png') });

    // A port out of range is named and nothing is saved.
    await row(1).getByLabel('Radio port').fill('70000');
    await page.click('#settings-save');
    await page.waitForSelector('#save-status.bad');
    assert.match(await page.textContent('#save-status'), /ch4, radio channel 2: radio port/);
    assert.equal(JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8')).channels.ch4.input_device.name,
      'USB Audio Device');

    await row(1).getByLabel('Radio port').fill('6011');
    await page.click('#settings-save');
    await page.waitForSelector('#save-status.ok', { timeout: 20000 });
    const saved = JSON.parse(readFileSync(join(dir, 'config.json'), 'utf8'));
    assert.deepEqual(saved.channels.ch4.input_device, {
      name: 'Mindshare RTP via UDP',
      scan_mode: 'scan',
      radio_channels: [
        { name: 'North', console_port: 6000, radio_port: 6001, multicast_group: '239.1.1.10' },
        { name: 'South', radio_port: 6011 },
      ],
    });
    await page.click('#tab-monitor');
    await page.waitForFunction((n) => document.querySelectorAll('#channels .card').length === n, CARDS);
  });

  test('settings show the environment and endpoints read-only', async () => {
    await page.click('#tab-settings');
    await page.waitForFunction(() => document.querySelector('#environment-facts').textContent
      .includes('API_URL_QA'));
    assert.match(await page.textContent('#environment-facts'), /https:\/\/127\.0\.0\.1:1\//);
    await page.click('#tab-monitor');
  });

  test('the console stays free of errors', () => {
    assert.deepEqual(consoleErrors, []);
  });

  test('looks right at phone width', async () => {
    await page.click('#tab-monitor');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: join(ARTIFACTS, 'gui-phone.png'), fullPage: true });
    // Nothing, however long (a connection error, say), makes the page scroll sideways.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test('close program ends the process with status 0', async () => {
    await page.click('#close-program');
    await page.click('#confirm-close button[value="close"]');
    const { code, signal } = await within(exit, 15000, 'the program to end');
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.match(logText(), /Shutting down based on user request from GUI/);
    await page.waitForSelector('#closed-overlay:not([hidden])');
  });
});
