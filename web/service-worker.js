// SPDX-License-Identifier: MIT
// Keeps the viewer working offline once loaded: its files are stored at
// install, and whatever the network cannot deliver comes from the store.
const store = 'kvz-viewer';
const files = ['./', 'index.html', 'viewer.css', 'viewer.js', 'worker.js', 'kvz.js', 'kvz_wasm.mjs', 'kvz_wasm.wasm'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(store).then((cache) => cache.addAll(files)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

// The network first, so that a rebuilt viewer is seen at once.
self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(fetch(event.request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(caches.open(store).then((cache) => cache.put(event.request, copy)));
    }
    return response;
  }).catch(() => caches.match(event.request).then((cached) => cached ?? Response.error())));
});
