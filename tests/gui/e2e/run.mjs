// Runs one browser test file (gui.test.mjs unless named on the command line),
// or skips it (exit 77) when this machine lacks Chromium, the programs it
// drives or the installed node modules; with VEMO_REQUIRE_SERVICES=1 (set by
// scripts/test, which installs them) a missing one fails the run instead.
//   node run.mjs [gui.test.mjs | program.test.mjs]
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const file = process.argv[2] || 'gui.test.mjs';
const programs = {
  'gui.test.mjs': [['GUI_TEST_APP', 'the gui_test_app program']],
  'program.test.mjs': [['VEMOSTREAM', 'the vemostream program'],
    ['TEST_AUDIO_SERVER', 'the vemo_test_audio_server program']],
}[file] ?? [];
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const missing = [
  [chromium, 'Chromium'],
  [join(here, 'node_modules', 'playwright-core'), 'node_modules (run npm ci in tests/gui/e2e)'],
  ...programs.map(([name, what]) => [process.env[name] || '', `${what} (${name})`]),
].filter(([path]) => !path || !existsSync(path));
if (missing.length) {
  const what = missing.map(([, w]) => w).join(', ');
  if (process.env.VEMO_REQUIRE_SERVICES === '1') {
    console.log(`the browser tests cannot run: missing ${what}`);
    process.exit(1);
  }
  console.log(`skipping the browser tests: missing ${what}`);
  process.exit(77);
}
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', join(here, file)], {
  stdio: 'inherit',
  env: { ...process.env, CHROMIUM: chromium },
});
process.exit(result.status ?? 1);
