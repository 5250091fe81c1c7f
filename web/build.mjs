// Builds the household web app into dist/: index.html and the one module marrowick.js, which is all
// the node's application container holds. Run with `npm run build` after `npm ci`.
//
// MARROWICK_APP_ID names the household application on the node (the `app_id` of the service's
// configuration, "marrowick-household" by default): browsers sign it into their pairing code.
import { build } from 'esbuild';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.env.MARROWICK_WEB_OUT || join(here, 'dist');
const appId = process.env.MARROWICK_APP_ID || 'marrowick-household';
if (!/^[A-Za-z0-9_-]{8,256}$/.test(appId)) {
  console.error(`build: MARROWICK_APP_ID "${appId}" is not an application id`);
  process.exit(1);
}

await mkdir(out, { recursive: true });
await build({
  entryPoints: [join(here, 'src', 'main.js')],
  bundle: true,
  format: 'esm',
  platform: 'browser',
  target: ['chrome120', 'firefox128', 'safari17'],
  minify: true,
  sourcemap: false,
  legalComments: 'inline',
  outfile: join(out, 'marrowick.js'),
  logLevel: 'warning',
});
const page = await readFile(join(here, 'index.html'), 'utf8');
await writeFile(join(out, 'index.html'), page.replace('%APP_ID%', appId));
console.log(`build: wrote ${out}/index.html and ${out}/marrowick.js (application ${appId})`);
