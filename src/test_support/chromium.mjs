// Headless Chromium for tests that need a real browser: Debian's chromium
// driven through playwright-core (npm; it downloads no browser of its own).
// OMBRIX_CHROMIUM names another executable.

import fs from 'node:fs';

export const chromiumPath = process.env.OMBRIX_CHROMIUM ?? '/usr/bin/chromium';

// The browser, or an Error saying what is missing. Tests run as root in CI,
// where Chromium's sandbox cannot start, and without a display.
export async function launchChromium(options = {}) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    throw new Error('playwright-core is not installed (run scripts/setup)');
  }
  if (!fs.existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath} (run scripts/setup)`);
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...(options.args ?? [])],
    timeout: options.timeout ?? 60000,
  });
}
