// SPDX-License-Identifier: MIT
// The page: files in, one card each with the decoded image, its header
// fields, a PNG download and a heat map of its bits that can be laid over it,
// or the library's reason for refusing it.
const images = document.getElementById('images');
const formChoice = document.getElementById('form');
const zoomChoice = document.getElementById('zoom');

if ('serviceWorker' in navigator) navigator.serviceWorker.register('service-worker.js');

// Each file is decoded in a worker of its own, a few at a time: the page never
// waits, and the memory of a large image goes when its worker ends.
const slots = Math.max(1, Math.min(4, navigator.hardwareConcurrency || 1));
let running = 0;
const queue = [];

async function inWorker(message, transfer) {
  while (running >= slots) await new Promise((resolve) => queue.push(resolve));
  running++;
  try {
    return await new Promise((resolve) => {
      const worker = new Worker('worker.js', {type: 'module'});
      const done = (data) => {
        worker.terminate();
        resolve(data);
      };
      worker.onmessage = ({data}) => done(data);
      worker.onerror = (event) => done({error: {message: `the decoder stopped: ${event.message}`, code: 'stopped', offset: -1}});
      worker.postMessage(message, transfer);
    });
  } finally {
    running--;
    queue.shift()?.();
  }
}

async function decodeFile(file, form) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return inWorker({name: file.name, bytes, form}, [bytes.buffer]);
}

function element(tag, properties = {}, children = []) {
  const e = Object.assign(document.createElement(tag), properties);
  e.append(...children);
  return e;
}

// The header's fields: every one of `kvz info --json`, those of its objects
// (plane_modes, record, record.version) by their dotted names; "none" for a field without a value.
function headerFields(header) {
  const fields = [];
  const add = (prefix, object) => {
    for (const [key, value] of Object.entries(object)) {
      if (value !== null && typeof value === 'object') add(`${prefix}${key}.`, value);
      else fields.push(element('div', {}, [element('dt', {textContent: prefix + key}), element('dd', {textContent: value ?? 'none'})]));
    }
  };
  add('', header);
  return element('dl', {className: 'fields'}, fields);
}

function applyZoom(card) {
  const canvas = card.querySelector('canvas');
  const zoom = Number(zoomChoice.value);
  card.querySelector('.pixels').classList.toggle('fit', zoom === 0);
  canvas.style.width = zoom === 0 ? '' : `${canvas.width * zoom}px`;
}

// A data URL of the PNG of `rows` rows of an RGBA picture `width` wide, from row `from` on.
function pngUrl(rgba, width, from, rows) {
  const canvas = element('canvas', {width, height: rows});
  canvas.getContext('2d').putImageData(new ImageData(rgba.slice(4 * width * from, 4 * width * (from + rows)), width, rows), 0, 0);
  return canvas.toDataURL('image/png');
}

// A switch that lays the heat map of the container's bits per 8x8 tile over
// its image, and shows the scale beside it; the module is asked the first time.
function heatMapSwitch(card, file) {
  const toggle = element('input', {type: 'checkbox'});
  const legend = element('div', {className: 'legend', hidden: true});
  let overlay;
  toggle.onchange = async () => {
    if (toggle.checked && !overlay && !legend.childElementCount) {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const {result, error} = await inWorker({name: file.name, bytes, explain: true}, [bytes.buffer]);
      if (error || !result.heatmap) {
        legend.append(element('p', {className: 'error', textContent: `No heat map: ${(error ?? result.anatomy.error).message}`}));
      } else {
        const {width, height, legendRows, scaleTop, rgba} = result.heatmap;
        overlay = element('img', {className: 'heat', alt: 'heat map of the bits per 8x8 tile', src: pngUrl(rgba, width, 0, height)});
        card.querySelector('.stack').append(overlay);
        const {bits_per_pixel: bpp, bytes_accounted: accounted, bytes} = result.anatomy;
        legend.append(
          element('img', {className: 'scale', alt: `scale: 0 to ${scaleTop} bits per pixel`, src: pngUrl(rgba, width, height, legendRows)}),
          element('p', {textContent: `${bpp.toFixed(2)} bits per pixel; ${accounted} of ${bytes} bytes accounted`}));
      }
    }
    if (overlay) overlay.hidden = !toggle.checked;
    legend.hidden = !toggle.checked;
  };
  return [element('label', {className: 'heat-switch'}, [toggle, ' Heat map (bits per 8\u00d78 tile)']), legend];
}

function showImage(card, file, {width, height, rgba}, header, form) {
  const name = file.name;
  const canvas = element('canvas', {width, height});
  canvas.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
  const download = element('button', {type: 'button', textContent: 'Download PNG'});
  download.onclick = () => canvas.toBlob((blob) => {
    const link = element('a', {href: URL.createObjectURL(blob), download: name.replace(/(\.kv)?$/i, '.png')});
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }, 'image/png');
  card.append(element('div', {className: 'view'}, [
    element('div', {className: 'pixels'}, [element('div', {className: 'stack'}, [canvas])]),
    element('div', {className: 'about'}, [headerFields(header), download, ...(form ? [] : heatMapSwitch(card, file))]),
  ]));
  applyZoom(card);
}

async function open(file, form) {
  const card = element('article', {}, [element('h2', {textContent: file.name})]);
  const status = element('p', {className: 'status', textContent: 'decoding…'});
  card.append(status);
  images.append(card);
  const {result, error} = await decodeFile(file, form);
  status.remove();
  if (error) {
    card.classList.add('refused');
    card.append(element('p', {className: 'error', role: 'alert',
      textContent: `Not shown: ${error.message} (${error.code})`}));
    return;
  }
  card.classList.add('decoded');
  const header = form ? {form, width: result.width, height: result.height, bytes_per_pixel: result.bytesPerPixel}
                      : result.header;
  showImage(card, file, result, header, form);
  if (result.salvage && result.salvage.code !== 'ok') card.append(salvageNotice(result.salvage));
}

// A damaged file's kept rows, as `kvz decode --salvage` says it.
function salvageNotice({rowsSalvaged, rows, bytesUsed, code, message}) {
  const number = (n) => n.toLocaleString('en-US');
  const percent = Math.floor(100 * rowsSalvaged / rows);
  return element('p', {className: 'salvage', role: 'status', textContent: `Damaged: kept ${number(rowsSalvaged)} ` +
    `of ${number(rows)} rows (${percent} %); stopped at byte ${number(bytesUsed)}: ${message} (${code})`});
}

async function openAll(files) {
  const form = Number(formChoice.value) || 0;
  await Promise.all([...files].map((file) => open(file, form)));
}

document.getElementById('files').addEventListener('change', (event) => openAll(event.target.files));
zoomChoice.addEventListener('change', () => document.querySelectorAll('article.decoded').forEach(applyZoom));

document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dropping');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dropping');
  openAll(event.dataTransfer.files);
});
