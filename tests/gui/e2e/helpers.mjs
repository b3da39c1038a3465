// What both browser test files need: free loopback ports, waiting with a
// deadline, the log files' text and a headless Chromium with a fresh profile.
import { createSocket } from 'node:dgram';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.ARTIFACTS_DIR || join(tmpdir(), 'vemostream-test-artifacts');

export const freeTcpPort = () => new Promise((resolve, reject) => {
  const srv = createServer();
  srv.listen(0, '127.0.0.1', () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
  srv.on('error', reject);
});

export const freeUdpPort = () => new Promise((resolve, reject) => {
  const sock = createSocket('udp4');
  sock.on('error', reject);
  sock.bind(0, '127.0.0.1', () => {
    const { port } = sock.address();
    sock.close(() => resolve(port));
  });
});

// Polls check until it gives a truthy value, which it returns.
export async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The promise's value, or an error once ms pass; the timer does not outlive it.
export async function within(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Every file of a log folder, joined; empty while the folder does not exist.
export function logText(folder) {
  if (!existsSync(folder)) return '';
  return readdirSync(folder).map((f) => readFileSync(join(folder, f), 'utf8')).join('');
}

// The page's address with its secret, from the line the program prints at
// start ("Open the GUI at http://…/?token=…") in the text read so far.
export function printedPageUrl(output) {
  return /Open the GUI at (http:\/\/\S+\?token=[0-9a-f]+)/.exec(output)?.[1];
}

// True once the GUI server answers the secret's address by setting the
// session cookie.
export async function guiServerUp(pageUrl) {
  try {
    return (await fetch(pageUrl, { redirect: 'manual' })).status === 303;
  } catch {
    return false;
  }
}

// A headless Chromium at 1280×800 and its first page.
export async function openBrowser(profileDir) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  return { context, page };
}
