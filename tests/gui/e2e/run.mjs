// Runs the browser tests, or skips them (exit 77) when this machine lacks
// Chromium, the test program or the installed node modules.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const missing = [
  [chromium, 'Chromium'],
  [join(here, 'node_modules', 'playwright-core'), 'node_modules (run npm ci in tests/gui/e2e)'],
  [process.env.GUI_TEST_APP || '', 'the gui_test_app program (GUI_TEST_APP)'],
].filter(([path]) => !path || !existsSync(path));
if (missing.length) {
  console.log(`skipping the browser tests: missing ${missing.map(([, what]) => what).join(', ')}`);
  process.exit(77);
}
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', join(here, 'gui.test.mjs')], {
  stdio: 'inherit',
  env: { ...process.env, CHROMIUM: chromium },
});
process.exit(result.status ?? 1);
