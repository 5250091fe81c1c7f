// This browser's device: its Ed25519 key pair (the private key made non-extractable by WebCrypto,
// so that no script can read it, and kept in IndexedDB), its pending pairing code and, once paired,
// its binding. One record; forgetting it signs the browser out and leaves nothing behind.

const DB = 'marrowick';
const STORE = 'device';
const KEY = 'this-browser';

function open() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function run(mode, action) {
  const db = await open();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const req = action(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export function loadDevice() {
  return run('readonly', (store) => store.get(KEY));
}

export function saveDevice(record) {
  return run('readwrite', (store) => store.put(record, KEY));
}

export function forgetDevice() {
  return run('readwrite', (store) => store.delete(KEY));
}

// A new key pair whose private half cannot be exported.
export async function newKeyPair() {
  return crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
}
