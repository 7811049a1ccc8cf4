// The README's examples as a web developer copies them: each page's import map leads the
// package's name to index.js, and each page's script and each TypeScript example type-checks
// under tsc --strict against index.d.ts (the browser tests load the pages themselves).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const CLIENT = dirname(dirname(fileURLToPath(import.meta.url)));
const NAME = JSON.parse(readFileSync(join(CLIENT, 'package.json'), 'utf8')).name;
const README = readFileSync(join(CLIENT, 'README.md'), 'utf8');

const blocks = (language) =>
  [...README.matchAll(new RegExp('^```' + language + '\\n([\\s\\S]*?)^```$', 'gm'))].map((m) => m[1]);

// A page's import map and its module script.
function page(html) {
  const map = /<script type="importmap">([\s\S]*?)<\/script>/.exec(html);
  const script = /<script type="module">([\s\S]*?)<\/script>/.exec(html);
  assert.ok(map && script, 'a page has an import map and a module script');
  return { imports: JSON.parse(map[1]).imports, script: script[1] };
}

const pages = blocks('html').map(page);
const typescript = blocks('ts');

test('the README has the pages and the TypeScript example', () => {
  assert.equal(pages.length, 2);
  assert.equal(typescript.length, 1);
});

test('each page imports only what its import map resolves, and the map leads to index.js', () => {
  for (const { imports, script } of pages) {
    assert.match(imports[NAME], /^\.\/[\w-]+\/index\.js$/, 'a relative path to the copied files');
    for (const [, specifier] of script.matchAll(/^\s*import [^;]*? from '([^']+)';/gm)) {
      assert.ok(specifier in imports || specifier.startsWith('./'),
                `${specifier}: a bare name the page cannot resolve`);
    }
  }
});

// tsc from ctest (OSKEL_TSC) or the PATH; node's own test run without it skips this check.
const tsc = process.env.OSKEL_TSC || 'tsc';
const found = spawnSync(tsc, ['--version']).status === 0;

test('the examples type-check under tsc --strict', { skip: !found && `no ${tsc}` }, (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'cindermoor-readme-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  // The package as npm installs it, so that the examples' imports resolve as in a project.
  mkdirSync(join(folder, 'node_modules', ...NAME.split('/').slice(0, -1)), { recursive: true });
  symlinkSync(CLIENT, join(folder, 'node_modules', NAME), 'dir');
  const files = [
    ...pages.map(({ script }, i) => [`page${i + 1}.js`, script]),
    ...typescript.map((code, i) => [`example${i + 1}.ts`, code]),
  ];
  for (const [file, code] of files) writeFileSync(join(folder, file), code);
  writeFileSync(join(folder, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, allowJs: true, checkJs: true, target: 'es2022',
      module: 'es2022', moduleResolution: 'node', lib: ['es2022', 'dom', 'dom.iterable'],
      types: [],
    },
    files: files.map(([file]) => file),
  }));
  const run = spawnSync(tsc, ['-p', folder], { encoding: 'utf8' });
  assert.equal(run.status, 0, `tsc --strict:\n${run.stdout}${run.stderr}`);
});
