// Pairing this browser: a code signed with its new key, shown as a QR code and as text for a phone
// of the member to approve; the browser polls until the service hands it its binding.

import QRCode from 'qrcode';

import { keyText, sign, call, Refusal } from './api.js';
import { base64Url, randomBytes, utf8 } from './encoding.js';
import { newKeyPair, saveDevice } from './keystore.js';
import { h, show, statusLine } from './ui.js';

const PAIRING_LABEL = 'marrowick-browser-pair-v1';
const CODE_PREFIX = 'marrowick-browser-1.';
// Codes live nine minutes, inside the service's ten-minute limit, leaving room for clock skew.
const CODE_SECONDS = 540;
const POLL_MS = 2000;

// The label the browser proposes: browser, platform and 1; the service numbers it past the
// member's other devices of the same name.
export function proposedLabel(ua = navigator.userAgent) {
  let browser = 'Browser';
  if (/Edg\//.test(ua)) browser = 'Edge';
  else if (/OPR\//.test(ua)) browser = 'Opera';
  else if (/SamsungBrowser\//.test(ua)) browser = 'Samsung Internet';
  else if (/Firefox\//.test(ua)) browser = 'Firefox';
  else if (/Chromium\//.test(ua)) browser = 'Chromium';
  else if (/Chrome\//.test(ua)) browser = 'Chrome';
  else if (/Safari\//.test(ua)) browser = 'Safari';
  let platform = 'Computer';
  if (/iPad/.test(ua)) platform = 'iPad';
  else if (/iPhone/.test(ua)) platform = 'iPhone';
  else if (/Android/.test(ua)) platform = /Mobile/.test(ua) ? 'Android phone' : 'Android tablet';
  else if (/CrOS/.test(ua)) platform = 'Chromebook';
  else if (/Macintosh|Mac OS X/.test(ua)) platform = 'Mac';
  else if (/Windows/.test(ua)) platform = 'Windows PC';
  else if (/Linux/.test(ua)) platform = 'Linux PC';
  return `${browser} ${platform} 1`;
}

// A fresh code for `device` (its key pair is made when it has none).
async function newCode(session, device) {
  if (!device.keys) device.keys = await newKeyPair();
  const publicKey = await keyText(device.keys.publicKey);
  const requestId = base64Url(randomBytes(32));
  const expires = String(Math.floor(Date.now() / 1000) + CODE_SECONDS);
  const label = proposedLabel();
  const text = [PAIRING_LABEL, requestId, session.nodeId, session.appId, publicKey, expires, label].join('\n');
  const signature = await sign(device.keys.privateKey, text);
  device.pairing = {
    request_id: requestId,
    expires: Number(expires),
    label,
    code: [CODE_PREFIX + requestId, publicKey, expires, base64Url(utf8(label)), signature].join('.'),
  };
  delete device.binding;
  await saveDevice(device);
  return device;
}

// Shows the pairing view and resolves with the device once a phone approved it.
export function pair(session, device, notice) {
  return new Promise((resolve) => {
    let timer = 0;
    let stopped = false;
    const status = statusLine();
    const qr = h('div', { class: 'qr', role: 'img', 'aria-label': 'QR code of the pairing code' });
    const codeText = h('p', { class: 'code', id: 'pairing-code' });
    const expiry = h('p', { class: 'muted' });
    const fresh = h('button', { type: 'button', onclick: () => restart(true) }, 'Make a new code');

    show(
      h('section', { 'aria-labelledby': 'pair-title' },
        h('h2', { id: 'pair-title' }, 'Sign this browser in'),
        notice ? h('p', { class: 'card', role: 'alert' }, notice) : null,
        h('div', { class: 'pairing' },
          qr,
          h('div', {},
            h('ol', {},
              h('li', {}, 'Open Marrowick on your phone (it must manage your devices).'),
              h('li', {}, 'Scan this code, or copy the text below and run: marrowick pair-browser CODE'),
              h('li', {}, 'This page signs in by itself once the phone approved it.')),
            h('p', {}, h('label', { for: 'pairing-code' }, 'Pairing code as text:')),
            codeText,
            expiry,
            h('div', { class: 'row' }, fresh))),
        status.el));

    async function render() {
      const svg = await QRCode.toString(device.pairing.code, { type: 'svg', errorCorrectionLevel: 'M', margin: 2 });
      qr.innerHTML = svg; // made by the QR encoder from our own code text
      codeText.textContent = device.pairing.code;
      expiry.textContent = `This code works until ${new Date(device.pairing.expires * 1000).toLocaleTimeString()}.`;
      status.say('Waiting for your phone to approve this browser…');
    }

    async function restart(force) {
      clearTimeout(timer);
      try {
        const now = Date.now() / 1000;
        if (force || !device.pairing || device.pairing.expires - 15 < now) {
          device = await newCode(session, device);
        }
        await render();
        schedule();
      } catch (e) {
        status.fail(e);
      }
    }

    function schedule() {
      if (!stopped) timer = setTimeout(poll, POLL_MS);
    }

    async function poll() {
      if (device.pairing.expires - 15 < Date.now() / 1000) return restart(true);
      try {
        session.keys = device.keys;
        session.keyText = await keyText(device.keys.publicKey);
        const answer = await call(session, 'devices.browser_status', { request_id: device.pairing.request_id });
        if (answer && answer.device_id) {
          stopped = true;
          device.binding = answer;
          delete device.pairing;
          await saveDevice(device);
          resolve(device);
          return;
        }
      } catch (e) {
        if (e instanceof Refusal && e.code === 'browser code expired or already used') return restart(true);
        if (e instanceof Refusal && e.code === 'browser access revoked') {
          // That key's device was revoked: pair again with a new key.
          delete device.keys;
          return restart(true);
        }
        status.fail(e);
      }
      schedule();
    }

    restart(false);
  });
}
