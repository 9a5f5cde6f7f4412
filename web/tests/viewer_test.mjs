// SPDX-License-Identifier: MIT
// The web viewer in Debian's chromium, headless, driven by playwright-core:
// KV files written by the kvz tool are opened on the page, and the page's
// pixels, header fields and error messages must be the tool's.
//   node web/tests/viewer_test.mjs SITE_DIR KVZ_TOOL WORK_DIR
// Exits 77 (skipped) only when the browser cannot start.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';
import {serve} from './serve.mjs';

let chromium, PNG, makeInputs, exhaustedPages;
try {
  ({chromium} = await import('playwright-core'));
  ({PNG} = await import('pngjs'));
  ({makeInputs, exhaustedPages} = await import('./inputs.mjs'));
} catch (e) {
  console.error(`${e.message}\nThe test needs its npm packages: npm ci --prefix web/tests`);
  process.exit(1);
}

const [site, tool, work] = process.argv.slice(2).map((p) => path.resolve(p));
const {at, kvFiles, infoOf, refusalMessage, salvageReport, salvageMessage, legacyFiles, exhausting} =
  makeInputs(tool, work);

// The RGBA pixels of a PNG file (RGB ones with alpha 255).
const pngPixels = (file) => PNG.sync.read(fs.readFileSync(file));

// --- The browser and the page.
const server = await serve(site);
const url = `http://127.0.0.1:${server.address().port}/`;
let browser;
try {
  browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium || echo chromium is not on PATH >&2'],
      {encoding: 'utf8'}).trim(),
    // As on a device with little memory: WebAssembly memories grow to exhaustedPages at most.
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', `--js-flags=--wasm-max-mem-pages=${exhaustedPages}`],
  });
} catch (e) {
  console.log(`SKIP: chromium cannot start here: ${e.message.split('\n')[0]}`);
  server.close();
  process.exit(77);
}
const context = await browser.newContext({acceptDownloads: true});
const page = await context.newPage();
page.setDefaultTimeout(15000);
const workers = [];
page.on('worker', (worker) => workers.push(worker.url()));
const pageErrors = [];
page.on('pageerror', (error) => pageErrors.push(error.message));

before(async () => {
  await page.goto(url);
  await page.evaluate(() => navigator.serviceWorker.ready);
});
after(async () => {
  await browser.close();
  server.close();
});

// Each pixel as the tool has it: alpha exactly, colours exactly where opaque.
// A canvas stores colours multiplied by alpha, so elsewhere they come back
// within what that rounding loses, and not at all where alpha is 0.
function assertCanvasPixels(actual, expected, label) {
  assert.equal(actual.length, expected.length, label);
  for (let i = 0; i < expected.length; i += 4) {
    const alpha = expected[i + 3];
    assert.equal(actual[i + 3], alpha, `${label}: alpha of pixel ${i / 4}`);
    if (alpha === 0) continue;
    for (let c = 0; c < 3; c++) {
      const slack = alpha === 255 ? 0 : Math.ceil(255 / alpha);
      assert.ok(Math.abs(actual[i + c] - expected[i + c]) <= slack,
        `${label}: pixel ${i / 4} channel ${c} is ${actual[i + c]}, the tool's ${expected[i + c]}`);
    }
  }
}

// Opens files through the page's file input; resolves when every card is done.
async function openOnPage(names, form = '', on = page) {
  await on.selectOption('#form', form);
  const before = await on.locator('article').count();
  await on.setInputFiles('#files', names.map(at));
  await on.waitForFunction((n) => document.querySelectorAll('article.decoded, article.refused').length === n,
    before + names.length);
  return on.locator('article').nth(before);
}

const cardOf = (name) => page.locator('article', {has: page.locator('h2', {hasText: new RegExp(`^${name}$`)})}).last();
const canvasPixels = (card) => card.locator('canvas').evaluate(
  (canvas) => [...canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data]);

test('the module decodes every file to the tool\'s pixels and header', async () => {
  for (const name of kvFiles) {
    const bytes = [...fs.readFileSync(at(name))];
    const result = await page.evaluate(async ([bytes, name]) => {
      const {decode} = await import('./kvz.js');
      const r = decode(new Uint8Array(bytes), name);
      return {width: r.width, height: r.height, colourType: r.colourType, header: r.header, rgba: [...r.rgba]};
    }, [bytes, name]);
    const png = pngPixels(at(`${name}.png`));
    assert.equal(result.width, png.width);
    assert.equal(result.height, png.height);
    assert.equal(result.colourType, infoOf[name].colour_type);
    assert.deepEqual(result.header, infoOf[name], name);
    assert.deepEqual(result.rgba, [...png.data], `${name}: RGBA`);
  }
  const error = await page.evaluate(async (bytes) => {
    const {decode, KvzError} = await import('./kvz.js');
    try {
      decode(new Uint8Array(bytes));
    } catch (e) {
      return {isKvzError: e instanceof KvzError, message: e.message, code: e.code, offset: e.offset};
    }
  }, [...fs.readFileSync(at('corrupt.kv'))]);
  assert.deepEqual(error, {isKvzError: true, message: refusalMessage, code: 'missing_word', offset: 200});
});

test('memory running out is a KvzError, and the module and the page go on', async () => {
  for (const name of exhausting) {
    const outcome = await page.evaluate(async ([bytes, sample]) => {
      const {decode, KvzError} = await import('./kvz.js');
      let error;
      try {
        decode(new Uint8Array(bytes));
      } catch (e) {
        error = {isKvzError: e instanceof KvzError, message: e.message, code: e.code};
      }
      return {error, next: decode(new Uint8Array(sample)).width};
    }, [[...fs.readFileSync(at(name))], [...fs.readFileSync(at('sample.kv'))]]);
    assert.equal(outcome.error?.isKvzError, true, name);
    assert.equal(outcome.error.code, 'out_of_memory', name);
    assert.match(outcome.error.message, /^out of memory/, name);
    assert.equal(outcome.next, 64, `${name}: the next file`);
  }
  await openOnPage(exhausting);
  for (const name of exhausting) {
    assert.match(await cardOf(name).locator('.error').textContent(), /out of memory.*\(out_of_memory\)/, name);
  }
  const card = await openOnPage(['sample.kv']);
  assertCanvasPixels(await canvasPixels(card), pngPixels(at('sample.kv.png')).data, 'after running out');
});

test('the page shows the files it is given: canvas, header fields, refusal', async () => {
  assert.equal(await page.locator('#unserved').isVisible(), false);
  await openOnPage([...kvFiles, 'corrupt.kv']);
  assert.ok(workers.some((w) => w.endsWith('/worker.js')), 'decoded in a worker');
  for (const name of kvFiles) {
    const card = cardOf(name);
    assertCanvasPixels(await canvasPixels(card), pngPixels(at(`${name}.png`)).data, name);
    const fields = Object.fromEntries(await card.locator('.fields div').evaluateAll(
      (rows) => rows.map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent])));
    const expected = {};
    const flatten = (prefix, object) => Object.entries(object).forEach(([key, value]) =>
      (value !== null && typeof value === 'object' ? flatten(`${prefix}${key}.`, value)
        : expected[prefix + key] = value === null ? 'none' : String(value)));
    flatten('', infoOf[name]);
    assert.deepEqual(fields, expected, name);
  }
  const refused = await cardOf('corrupt.kv').locator('.error').textContent();
  assert.ok(refused.includes(refusalMessage), refused);
  assert.ok(refused.includes('missing_word'), refused);
  assert.deepEqual(pageErrors, []);
});

test('a damaged file shows the rows it still holds, and says how many, as the tool does', async () => {
  const {rows_salvaged: rowsSalvaged, rows, bytes_used: bytesUsed, error: {code, offset, message}} = salvageReport;
  assert.ok(rowsSalvaged > 0 && rowsSalvaged < rows, `${rowsSalvaged} of ${rows} rows`);
  const report = await page.evaluate(async (bytes) => {
    const {salvage} = await import('./kvz.js');
    return salvage(new Uint8Array(bytes), 'cut.kv').salvage;
  }, [...fs.readFileSync(at('cut.kv'))]);
  assert.deepEqual(report, {rowsSalvaged, rows, bytesUsed, code, offset, message});
  const card = await openOnPage(['cut.kv']);
  assertCanvasPixels(await canvasPixels(card), pngPixels(at('cut.kv.png')).data, 'cut.kv');
  assert.equal(await card.locator('.salvage').textContent(), `Damaged: ${salvageMessage} (${code})`);
  // An intact file says nothing of a salvage.
  assert.equal(await cardOf('type5.kv').locator('.salvage').count(), 0);
});

test('files dropped on the page open as well', async () => {
  await page.evaluate((bytes) => {
    const files = new DataTransfer();
    files.items.add(new File([new Uint8Array(bytes)], 'dropped.kv'));
    document.dispatchEvent(new DragEvent('drop', {dataTransfer: files, bubbles: true, cancelable: true}));
  }, [...fs.readFileSync(at('type3.kv'))]);
  await cardOf('dropped.kv').locator('canvas').waitFor();
  assertCanvasPixels(await canvasPixels(cardOf('dropped.kv')), pngPixels(at('type3.kv.png')).data, 'dropped');
});

test('legacy buffers in either form', async () => {
  for (const form of [16, 12]) {
    const name = legacyFiles[form];
    const card = await openOnPage([name], String(form));
    assertCanvasPixels(await canvasPixels(card), pngPixels(at(`${name}.png`)).data, name);
  }
});

test('zoom shows pixels as blocks', async () => {
  await page.selectOption('#zoom', '8');
  assert.equal(await cardOf('sample.kv').locator('canvas').evaluate((c) => c.getBoundingClientRect().width), 64 * 8);
  await page.selectOption('#zoom', '1');
});

test('download gives the PNG of the canvas', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'),
    cardOf('type6.kv').getByRole('button', {name: 'Download PNG'}).click()]);
  assert.equal(download.suggestedFilename(), 'type6.png');
  await download.saveAs(at('downloaded.png'));
  const png = pngPixels(at('downloaded.png'));
  assertCanvasPixels(png.data, pngPixels(at('type6.kv.png')).data, 'downloaded');
});

test('the heat map lies over the image when switched on, as the tool draws it, and goes when switched off', async () => {
  const card = await openOnPage(['sample.kv']);
  const toggle = card.getByRole('checkbox', {name: /Heat map/});
  const overlay = card.locator('img.heat');
  await toggle.check();
  await overlay.waitFor({state: 'visible'});
  const shown = await overlay.evaluate((img) => {
    const canvas = Object.assign(document.createElement('canvas'), {width: img.naturalWidth, height: img.naturalHeight});
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    return {width: canvas.width, height: canvas.height, rgba: [...context.getImageData(0, 0, canvas.width, canvas.height).data]};
  });
  execFileSync(tool, ['explain', at('sample.kv'), '--heatmap', at('sample.heat.png'), '-f']);
  const drawn = pngPixels(at('sample.heat.png'));
  assert.equal(shown.width, drawn.width);
  assert.equal(shown.height + 14, drawn.height, 'the picture without the scale below it');
  assert.deepEqual(shown.rgba, [...drawn.data.subarray(0, shown.rgba.length)]);
  assert.deepEqual(await overlay.boundingBox(), await card.locator('canvas').boundingBox(), 'over the image exactly');
  const size = fs.statSync(at('sample.kv')).size;
  assert.match(await card.locator('.legend').textContent(), new RegExp(` ${size} of ${size} bytes accounted`));
  assert.equal(await card.locator('.legend img.scale').isVisible(), true);
  await toggle.uncheck();
  assert.equal(await overlay.isVisible(), false);
  assert.equal(await card.locator('.legend').isVisible(), false);
  await toggle.check();
  assert.equal(await overlay.isVisible(), true);
  // The image itself is untouched beneath it.
  assertCanvasPixels(await canvasPixels(card), pngPixels(at('sample.kv.png')).data, 'under the heat map');
});

test('the page works offline once loaded', async () => {
  await context.setOffline(true);
  try {
    await page.reload();
    await openOnPage(['sample.kv']);
    assertCanvasPixels(await canvasPixels(cardOf('sample.kv')), pngPixels(at('sample.kv.png')).data, 'offline');
  } finally {
    await context.setOffline(false);
  }
});

test('opened as a file, the page says at once how to serve it, and that command serves it', async () => {
  const local = await context.newPage();
  let server;
  try {
    await local.goto(pathToFileURL(path.join(site, 'index.html')).href, {waitUntil: 'domcontentloaded'});
    const notice = local.locator('#unserved');
    assert.equal(await notice.isVisible(), true);
    assert.match(await notice.textContent(), /must be served/);
    const command = await notice.locator('code').textContent();
    assert.equal(command, `python3 -m http.server --bind 127.0.0.1 -d '${site}/'`);
    // The command as given, on a free port rather than its 8000.
    server = spawn('sh', ['-c', `exec ${command} 0`], {env: {...process.env, PYTHONUNBUFFERED: '1'}});
    const port = await new Promise((resolve, reject) => {
      server.stdout.on('data', (data) => {
        const match = /port (\d+)/.exec(data);
        if (match) resolve(match[1]);
      });
      server.on('exit', (code) => reject(new Error(`the server stopped (${code})`)));
    });
    await local.goto(`http://127.0.0.1:${port}/`);
    assert.equal(await notice.isVisible(), false);
    const card = await openOnPage(['sample.kv'], '', local);
    assertCanvasPixels(await canvasPixels(card), pngPixels(at('sample.kv.png')).data, 'served by that command');
  } finally {
    server?.kill();
    await local.close();
  }
});

test('screenshot', async () => {
  await page.reload();
  await page.setViewportSize({width: 900, height: 640});
  await openOnPage(['sample.kv', 'type5.kv', 'corrupt.kv']);
  await page.selectOption('#zoom', '4');
  await page.screenshot({path: at('viewer.png'), fullPage: true});
  assert.ok(fs.statSync(at('viewer.png')).size > 0);
});
