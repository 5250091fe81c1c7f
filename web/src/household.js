// The household view: who this is, the member's devices (rename, revoke where allowed), the
// household's members and the node's storage use (administrators).

import { call, Refusal } from './api.js';
import { formatBytes, formatTime } from './encoding.js';
import { facts, h, show, statusLine } from './ui.js';

export async function householdView(app) {
  const status = statusLine();
  show(h('h2', {}, 'Household'), status.el);
  status.say('Loading the household…');
  const me = app.binding;
  let devices;
  try {
    devices = await call(app.session, 'devices.list');
  } catch (e) {
    if (!(await app.handleRefusal(e))) status.fail(e);
    return;
  }
  const sections = [
    h('h2', {}, 'Household'),
    h('section', { class: 'card', 'aria-labelledby': 'me-title' },
      h('h3', { id: 'me-title' }, 'Signed in'),
      facts([
        ['Member', me.display_name],
        ['This browser', me.label],
        ['Role', me.administrator ? 'Administrator' : 'Member'],
        ['Session ends', formatTime(app.session.sessionExpiresAt)],
      ])),
    devicesSection(app, devices, status),
  ];
  if (me.administrator) {
    sections.push(await membersSection(app), await storageSection(app));
  } else {
    sections.push(h('h2', {}, 'Storage'), h('p', { class: 'muted' }, "The node's storage use is shown to administrators."));
  }
  sections.push(status.el);
  show(sections);
  status.say('');
}

function devicesSection(app, answer, status) {
  const me = app.binding;
  const current = answer.current_device_id;
  const items = (answer.devices || []).map((d) => {
    const self = d.id === current;
    const usable = d.state === 'active';
    const canRename = usable && (self || me.manage_devices);
    const canRevoke = usable && !self && me.manage_devices;
    const actions = h('div', { class: 'row' });
    if (canRename) {
      actions.append(h('button', { type: 'button', onclick: () => renameForm(app, d, item, status), 'aria-label': `Rename ${d.label}` }, 'Rename'));
    }
    if (canRevoke) {
      actions.append(h('button', {
        type: 'button',
        'aria-label': `Revoke ${d.label}`,
        onclick: async () => {
          if (!confirm(`Revoke ${d.label}? It is refused from then on.`)) return;
          try {
            await call(app.session, 'devices.revoke', { device_id: d.id });
            app.go('household');
          } catch (e) {
            if (!(await app.handleRefusal(e))) status.fail(e);
          }
        },
      }, 'Revoke'));
    }
    const item = h('li', {},
      h('div', {},
        h('div', { class: 'name' }, d.label, self ? ' (this browser)' : ''),
        h('div', { class: 'muted' }, [d.platform, d.state, d.manage_devices ? 'manages devices' : ''].filter(Boolean).join(' · '))),
      actions);
    return item;
  });
  return h('section', { 'aria-labelledby': 'devices-title' },
    h('h2', { id: 'devices-title' }, 'Your devices'),
    h('ul', { class: 'list' }, items));
}

function renameForm(app, d, item, status) {
  const input = h('input', { type: 'text', id: `rename-${d.id}`, value: d.label, maxlength: 240, required: true });
  const form = h('form', {
    class: 'row',
    onsubmit: async (event) => {
      event.preventDefault();
      try {
        await call(app.session, 'devices.rename', { device_id: d.id, label: input.value });
        if (d.id === app.binding.device_id) await app.refreshBinding();
        app.go('household');
      } catch (e) {
        if (!(await app.handleRefusal(e))) status.fail(e);
      }
    },
  },
  h('label', { for: `rename-${d.id}` }, 'New name'),
  input,
  h('button', { type: 'submit', class: 'primary' }, 'Save'),
  h('button', { type: 'button', onclick: () => app.go('household') }, 'Cancel'));
  item.replaceChildren(form);
  input.focus();
  input.select();
}

async function membersSection(app) {
  try {
    const answer = await call(app.session, 'household.members');
    return h('section', { 'aria-labelledby': 'members-title' },
      h('h2', { id: 'members-title' }, 'Members'),
      h('ul', { class: 'list' }, (answer.members || []).map((m) =>
        h('li', {}, h('span', { class: 'name' }, m.display_name),
          h('span', { class: 'muted' }, [m.administrator ? 'administrator' : 'member', m.state].join(' · '))))));
  } catch (e) {
    if (e instanceof Refusal) return h('p', { class: 'error' }, e.code);
    throw e;
  }
}

async function storageSection(app) {
  try {
    const s = await call(app.session, 'storage_get');
    return h('section', { 'aria-labelledby': 'storage-title' },
      h('h2', { id: 'storage-title' }, 'Storage'),
      facts([
        ['Used', s.usage_available ? formatBytes(s.used_bytes) : 'not known yet'],
        ['Objects', s.usage_available ? String(s.object_count) : ''],
        ['Limit', s.storage_max || ''],
      ]),
      s.usage_available && s.storage_max_bytes
        ? h('progress', { max: s.storage_max_bytes, value: s.used_bytes, 'aria-label': 'Storage used' })
        : null);
  } catch (e) {
    return h('section', {}, h('h2', {}, 'Storage'), h('p', { class: 'error' }, e.message));
  }
}
