// The household web app: pairs this browser through a phone, then shows the household and the
// member's drive. Requests are signed with the browser's own key; nothing else identifies it.

import { call, householdNodeId, keyText, Refusal } from './api.js';
import { driveView } from './drive.js';
import { householdView } from './household.js';
import { forgetDevice, loadDevice, saveDevice } from './keystore.js';
import { pair } from './pairing.js';
import { h, show, statusLine } from './ui.js';

const SIGNED_OUT = ['device access revoked or not enrolled', 'browser access revoked'];

const app = {
  session: null, // {nodeId, appId, keys, keyText, sessionExpiresAt}
  binding: null,
  device: null,
  view: 'household',

  go(view) {
    app.view = view;
    renderNav();
    if (view === 'drive') driveView(app);
    else householdView(app);
  },

  async refreshBinding() {
    app.binding = await call(app.session, 'identity.get');
    app.device.binding = app.binding;
    await saveDevice(app.device);
  },

  // A refusal that means this browser is no longer signed in: forget everything and offer to pair
  // again. Gives true when handled.
  async handleRefusal(e) {
    if (!(e instanceof Refusal) || !SIGNED_OUT.includes(e.code)) return false;
    await signOut('This browser was signed out: its access was revoked or its session ended. Pair it again to continue.');
    return true;
  },
};

function renderNav() {
  const nav = document.getElementById('nav');
  if (!app.binding) {
    nav.hidden = true;
    nav.replaceChildren();
    return;
  }
  const item = (view, text) => h('button', { type: 'button', 'aria-current': app.view === view ? 'page' : null, onclick: () => app.go(view) }, text);
  nav.replaceChildren(
    item('household', 'Household'),
    item('drive', 'Drive'),
    h('button', {
      type: 'button',
      onclick: () => {
        if (confirm('Sign this browser out? Pairing it again needs your phone.')) signOut('You signed this browser out.');
      },
    }, 'Sign out'));
  nav.hidden = false;
}

// Deletes the key and the binding: nothing of the old sign-in stays in this browser.
async function signOut(notice) {
  await forgetDevice();
  app.binding = null;
  app.device = {};
  app.session.keys = null;
  renderNav();
  show(h('h2', {}, 'Signed out'), h('p', { role: 'alert' }, notice),
    h('button', { type: 'button', class: 'primary', onclick: () => startPairing() }, 'Pair this browser again'));
}

async function startPairing(notice) {
  const device = await pair(app.session, app.device, notice);
  await signedIn(device);
}

async function signedIn(device) {
  app.device = device;
  app.binding = device.binding;
  app.session.keys = device.keys;
  app.session.keyText = await keyText(device.keys.publicKey);
  app.go(app.view);
}

async function start() {
  const status = statusLine();
  show(h('h2', {}, 'Marrowick household'), status.el);
  status.say('Connecting to the household…');
  try {
    if (!window.isSecureContext || !crypto.subtle) throw new Error('This page must be opened over HTTPS.');
    const appId = document.querySelector('meta[name="marrowick-app-id"]')?.content || 'marrowick-household';
    app.session = { nodeId: await householdNodeId(), appId, keys: null, keyText: '', sessionExpiresAt: 0 };
    app.device = (await loadDevice()) || {};
    if (app.device.binding && app.device.keys) {
      app.session.keys = app.device.keys;
      app.session.keyText = await keyText(app.device.keys.publicKey);
      try {
        await app.refreshBinding();
        await signedIn(app.device);
        return;
      } catch (e) {
        if (await app.handleRefusal(e)) return;
        throw e;
      }
    }
    await startPairing();
  } catch (e) {
    status.fail(e);
  }
}

start();
