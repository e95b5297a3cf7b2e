// Puts the page together: the template with its style, its scripts, the zip library (its
// browser build and licence) and both modules (as base64) inlined, and a
// Content-Security-Policy that allows the page's own inline script and style by hash and
// nothing from anywhere else.
//   node assemble.mjs WEB_FOLDER VERSION SIMD.wasm PLAIN.wasm FFLATE_FOLDER OUTPUT.html
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [folder, version, simdModule, plainModule, library, output] = process.argv.slice(2);
const read = (name) => readFileSync(join(folder, name), 'utf8');
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

const style = read('page.css');
const libraryFile = (name) => readFileSync(join(library, name), 'utf8');
const { version: libraryVersion } = JSON.parse(libraryFile('package.json'));
const libraryLicence = libraryFile('LICENSE').trim().replaceAll('*/', '* /');
const script = `/* fflate ${libraryVersion}, bundled as published:\n${libraryLicence}\n*/\n` +
  `${libraryFile('umd/index.js').trim()}\n${read('zip.js')}${read('page.js')}`;
const policy = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  'worker-src blob:',
  'media-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

const parts = {
  '@VERSION@': version,
  '@POLICY@': policy,
  '@STYLE@': style,
  '@WORKER@': read('worker.js'),
  '@MODULE_SIMD@': readFileSync(simdModule).toString('base64'),
  '@MODULE_PLAIN@': readFileSync(plainModule).toString('base64'),
  '@SCRIPT@': script,
};
let page = read('dravel.html.in');
for (const [mark, text] of Object.entries(parts)) {
  if (!page.includes(mark)) throw new Error(`the template has no ${mark}`);
  page = page.split(mark).join(text);
}
writeFileSync(output, page);
