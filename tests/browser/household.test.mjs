// The household web app in a real browser: Debian's Chromium, driven by playwright-core, against
// the node stand-in (serving the freshly built app from its application container) and the
// identity service in household mode, with a phone played by the marrowick command line.
//
// Paths come from the environment (ctest sets them): MARROWICK_DEVNODE, MARROWICK_IDENTITY,
// MARROWICK_CLIENT, MARROWICK_LEGACY_DRIVE, MARROWICK_SOURCE_DIR and MARROWICK_BROWSER_OUTPUT
// (the screenshots).

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

const run = promisify(execFile);
const env = process.env;
const CHROMIUM = '/usr/bin/chromium';
const source = env.MARROWICK_SOURCE_DIR;
const output = env.MARROWICK_BROWSER_OUTPUT || join(tmpdir(), 'marrowick-browser-output');

let playwright = null;
try {
  playwright = await import('playwright-core');
} catch {
  // reported as a skip below
}
const missing = !playwright
  ? 'playwright-core is not installed (scripts/setup test installs it)'
  : !existsSync(CHROMIUM)
    ? 'Debian chromium is not installed (scripts/setup test installs it)'
    : !existsSync(join(source || '', 'web', 'node_modules', 'esbuild'))
      ? "the web app's npm packages are not installed (scripts/setup test installs them)"
      : '';

const children = [];
let dir;

function start(program, args, ready) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${out}`)), 30000);
    const seen = (chunk) => {
      out += chunk;
      const match = ready && out.match(ready);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.on('exit', (code) => reject(new Error(`${program} exited with ${code}: ${out}`)));
    if (!ready) resolve(null);
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// GET over TLS without checking the (self-signed) certificate.
function fetchInsecure(url) {
  return new Promise((resolve, reject) => {
    https.get(url, { rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

async function marrowick(...args) {
  const { stdout } = await run(env.MARROWICK_CLIENT, ['--profile', join(dir, 'phone'), ...args]);
  return stdout;
}

const household = {};

before(async () => {
  if (missing) return;
  dir = await mkdtemp(join(tmpdir(), 'marrowick-browser-'));
  await mkdir(output, { recursive: true });

  // The app, built from its sources, published by the node stand-in's velloc sync.
  await run(process.execPath, [join(source, 'web', 'build.mjs')], {
    env: { ...env, MARROWICK_WEB_OUT: join(dir, 'web'), MARROWICK_APP_ID: 'marrowick-household' },
  });
  const [, nodePort] = await start(env.MARROWICK_DEVNODE,
    ['serve', '--root', join(dir, 'node'), '--port', '0', '--web', join(dir, 'web')],
    /listening on 127\.0\.0\.1:(\d+)/);
  household.nodeId = (await readFile(join(dir, 'node', 'devnode', 'hostid'), 'utf8')).trim();

  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', join(dir, 'tls.key'), '-out', join(dir, 'tls.crt')]);
  const port = await freePort();
  household.endpoint = `https://127.0.0.1:${port}`;
  const config = join(dir, 'identity.json');
  await writeFile(config, JSON.stringify({
    listen: `127.0.0.1:${port}`,
    public_url: household.endpoint,
    tls_cert: join(dir, 'tls.crt'),
    tls_key: join(dir, 'tls.key'),
    state_dir: join(dir, 'state'),
    tarnvel_root: join(dir, 'node'),
    tarnvel_binary: env.MARROWICK_DEVNODE,
    upstream: `http://127.0.0.1:${nodePort}`,
    node_id: household.nodeId,
    app_id: 'marrowick-household',
    isolated_upstream: true,
  }, null, 2), { mode: 0o600 });
  const { stdout: invitation } = await run(env.MARROWICK_IDENTITY, ['-config', config, '-issue-setup']);
  await writeFile(join(dir, 'setup.json'), invitation, { mode: 0o600 });
  start(env.MARROWICK_IDENTITY, ['-config', config]).catch(() => {});
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      if ((await fetchInsecure(`${household.endpoint}/health`)).status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('the identity service did not answer');
    await new Promise((r) => setTimeout(r, 100));
  }

  // The phone claims the household.
  await marrowick('enroll', join(dir, 'setup.json'), '--platform', 'ios', '--label', "Ann's phone", '--name', 'Ann');

  // Files in the member's drive, as a drive from before the catalog held them.
  const files = join(dir, 'files');
  household.report = randomBytes(300000);
  await mkdir(join(files, 'docs'), { recursive: true });
  await writeFile(join(files, 'docs', 'report.bin'), household.report);
  await writeFile(join(files, 'docs', 'notes.txt'), 'Shopping: bread, milk\n');
  await mkdir(join(files, 'many'), { recursive: true });
  for (let i = 0; i < 55; i++) await writeFile(join(files, 'many', `item-${String(i).padStart(2, '0')}.txt`), `item ${i}\n`);
  const state = JSON.parse(await readFile(join(dir, 'state', 'state.json'), 'utf8'));
  const member = Object.values(state.users)[0];
  await run(env.MARROWICK_LEGACY_DRIVE, [`http://127.0.0.1:${nodePort}`, join(dir, 'node'), env.MARROWICK_DEVNODE,
    join(dir, "state"), member.user_id, member.authority_uid, member.drive_mid, files]);
});

after(async () => {
  for (const child of children) child.kill('SIGKILL');
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function launch() {
  return playwright.chromium.launchPersistentContext(join(dir, 'chromium-profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
  });
}

async function shoot(page, name) {
  await page.screenshot({ path: join(output, `${name}.png`), fullPage: true });
}

test('a browser pairs through the phone, shows the household and reads the drive', { skip: missing || false, timeout: 170000 }, async () => {
  const context = await launch();
  // Nothing may be fetched from anywhere but the household's own origin.
  const foreign = [];
  context.on('request', (r) => {
    if (!r.url().startsWith(household.endpoint) && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    // The household's link redirects to the app, which shows a pairing code.
    await page.goto(`${household.endpoint}/?n=${household.nodeId}`);
    assert.match(page.url(), /\/\?household=1$/);
    const codeBox = page.locator('#pairing-code');
    await codeBox.waitFor();
    await page.waitForFunction(() => document.querySelector('#pairing-code')?.textContent.startsWith('marrowick-browser-1.'));
    const code = await codeBox.textContent();
    assert.ok(await page.locator('.qr svg').count(), 'the code is shown as a QR code');
    await shoot(page, '1-pairing-desktop');
    await page.setViewportSize({ width: 390, height: 844 });
    await shoot(page, '1-pairing-phone');

    // The phone approves it; the page signs in by itself.
    await marrowick('pair-browser', code);
    await page.getByRole('heading', { name: 'Your devices' }).waitFor({ timeout: 20000 });
    const devices = page.locator('#devices-title + ul > li');
    await devices.filter({ hasText: 'Chrome Linux PC 1 (this browser)' }).waitFor();
    await devices.filter({ hasText: "Ann's phone" }).waitFor();
    await page.getByText('Administrator', { exact: true }).waitFor();
    await page.getByRole('heading', { name: 'Members' }).waitFor();
    await page.getByRole('heading', { name: 'Storage' }).waitFor();
    await shoot(page, '2-household-phone');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shoot(page, '2-household-desktop');

    // The drive: the upgrade of the old drive runs on first use; the app waits for it.
    await page.getByRole('button', { name: 'Drive', exact: true }).click();
    await page.getByRole('button', { name: 'Open folder docs' }).waitFor({ timeout: 60000 });
    await shoot(page, '3-drive-root');
    await page.getByRole('button', { name: 'Open folder many' }).click();
    const rows = page.locator('#app ul.list > li');
    await page.getByText('50 items, more to show.').waitFor();
    assert.equal(await rows.count(), 50);
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.getByText('55 items.').waitFor();
    assert.equal(await rows.count(), 55);
    assert.equal(await page.getByRole('button', { name: 'Show more' }).isVisible(), false);

    await page.getByRole('button', { name: 'Up one folder' }).click();
    await page.getByRole('button', { name: 'Open folder docs' }).click();
    await page.getByRole('button', { name: 'Details of report.bin' }).click();
    await page.getByRole('button', { name: 'Download' }).waitFor();
    await page.getByText('300 KB').waitFor();
    await shoot(page, '4-file-details');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Download' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'report.bin');
    const saved = await readFile(await download.path());
    assert.ok(saved.equals(household.report), 'the downloaded bytes are the file');

    // Search by name, and the trash (empty).
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByLabel('Search names').fill('notes');
    await page.getByLabel('Search names').press('Enter');
    await page.getByRole('button', { name: 'Details of notes.txt' }).waitFor();
    await shoot(page, '5-search');
    await page.getByRole('button', { name: 'Back to the drive' }).click();
    await page.getByRole('button', { name: 'Trash' }).click();
    await page.getByText('Nothing here.').waitFor();

    // Revoked from the phone: the app says it was signed out, keeps nothing, offers pairing again.
    await marrowick('revoke', 'Chrome Linux PC 1');
    await page.getByRole('button', { name: 'Household', exact: true }).click();
    await page.getByRole('heading', { name: 'Signed out' }).waitFor({ timeout: 20000 });
    await shoot(page, '6-signed-out');
    const kept = await page.evaluate(() => new Promise((resolve) => {
      const req = indexedDB.open('marrowick', 1);
      req.onsuccess = () => {
        const get = req.result.transaction('device').objectStore('device').get('this-browser');
        get.onsuccess = () => resolve(get.result === undefined ? 'nothing' : 'something');
      };
    }));
    assert.equal(kept, 'nothing');
    await page.getByRole('button', { name: 'Pair this browser again' }).click();
    await page.waitForFunction(() => document.querySelector('#pairing-code')?.textContent.startsWith('marrowick-browser-1.'));
    assert.notEqual(await codeBox.textContent(), code);

    assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
  } catch (e) {
    // What the page showed when it went wrong.
    for (const p of context.pages()) await shoot(p, 'failure').catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
