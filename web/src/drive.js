// The drive view: folders page by page, search by name, the trash, a file's details and its
// download by ticket.

import { call, Refusal } from './api.js';
import { formatBytes, formatTime } from './encoding.js';
import { facts, h, show, statusLine } from './ui.js';

const PAGE = '50';

function baseName(path) {
  return path === '/' ? '/' : path.slice(path.lastIndexOf('/') + 1);
}

function parentOf(path) {
  const cut = path.lastIndexOf('/');
  return cut <= 0 ? '/' : path.slice(0, cut);
}

// A paged listing: `fetchPage(cursor)` gives {objects, next_cursor}; rows are appended under
// `list`, with a "Show more" button while the service has more.
function pagedList(app, status, fetchPage, row) {
  const list = h('ul', { class: 'list' });
  const more = h('button', { type: 'button', hidden: true }, 'Show more');
  const empty = h('p', { class: 'muted', hidden: true }, 'Nothing here.');
  let cursor = '';
  async function load() {
    more.disabled = true;
    status.say('Loading…');
    try {
      const page = await fetchPage(cursor);
      for (const o of page.objects || []) list.append(row(o));
      cursor = page.next_cursor || '';
      more.hidden = !cursor;
      empty.hidden = list.children.length > 0;
      status.say(`${list.children.length} ${list.children.length === 1 ? 'item' : 'items'}${cursor ? ', more to show' : ''}.`);
    } catch (e) {
      if (e instanceof Refusal && e.code.startsWith('marrowick.catalog.migrating')) {
        // The drive's one-time upgrade runs in the background: ask again shortly.
        status.say('This drive is being upgraded; trying again in a moment…');
        setTimeout(load, 2000);
        return;
      }
      if (e instanceof Refusal && e.code.startsWith('catalog_cursor_changed')) {
        // The drive changed between pages: start the listing again.
        list.replaceChildren();
        cursor = '';
        setTimeout(load, 0);
        return;
      }
      if (!(await app.handleRefusal(e))) status.fail(e);
    } finally {
      more.disabled = false;
    }
  }
  more.addEventListener('click', load);
  return { el: [list, empty, h('div', { class: 'row' }, more)], load };
}

function objectRow(app, o, open) {
  const folder = o.kind === 'folder';
  const detail = folder ? 'folder' : [formatBytes(o.plaintext_size), formatTime(o.modified_at)].filter(Boolean).join(' · ');
  return h('li', {},
    h('div', {},
      h('button', { type: 'button', class: 'link', onclick: () => open(o), 'aria-label': `${folder ? 'Open folder' : 'Details of'} ${o.display_name || baseName(o.path)}` },
        o.display_name || baseName(o.path), folder ? '/' : ''),
      h('div', { class: 'muted' }, o.original_path ? `was ${o.original_path}` : detail)));
}

export function driveView(app, path = '/') {
  const status = statusLine();
  const open = (o) => (o.kind === 'folder' && !o.trash_path ? driveView(app, o.path) : fileView(app, o, path));
  const listing = pagedList(app, status,
    (cursor) => call(app.session, 'drive_list', { path, recursive: 'false', limit: PAGE, cursor }),
    (o) => objectRow(app, o, open));
  const search = h('input', { type: 'search', id: 'search', name: 'query', placeholder: 'File name', maxlength: 256 });
  show(
    h('h2', {}, 'Drive'),
    h('form', { class: 'row', role: 'search', onsubmit: (e) => { e.preventDefault(); if (search.value.trim()) searchView(app, search.value.trim()); } },
      h('label', { for: 'search' }, 'Search names'), search, h('button', { type: 'submit' }, 'Search'),
      h('button', { type: 'button', onclick: () => trashView(app) }, 'Trash')),
    h('nav', { 'aria-label': 'Folder', class: 'row' },
      h('span', {}, 'Folder: ', h('strong', { id: 'folder-path' }, path)),
      path !== '/' ? h('button', { type: 'button', onclick: () => driveView(app, parentOf(path)) }, 'Up one folder') : null),
    listing.el,
    status.el);
  listing.load();
}

function searchView(app, query) {
  const status = statusLine();
  const listing = pagedList(app, status,
    (cursor) => call(app.session, 'drive_search', { query, limit: PAGE, cursor }),
    (o) => objectRow(app, o, (x) => (x.kind === 'folder' ? driveView(app, x.path) : fileView(app, x, '/'))));
  show(h('h2', {}, `Search: ${query}`),
    h('div', { class: 'row' }, h('button', { type: 'button', onclick: () => driveView(app) }, 'Back to the drive')),
    listing.el, status.el);
  listing.load();
}

function trashView(app) {
  const status = statusLine();
  const listing = pagedList(app, status,
    (cursor) => call(app.session, 'trash_list', { cursor }),
    (o) => objectRow(app, o, (x) => fileView(app, x, '/')));
  show(h('h2', {}, 'Trash'),
    h('div', { class: 'row' }, h('button', { type: 'button', onclick: () => driveView(app) }, 'Back to the drive')),
    listing.el, status.el);
  listing.load();
}

async function fileView(app, o, back) {
  const status = statusLine();
  const path = o.trash_path || o.path;
  show(h('h2', {}, o.display_name || baseName(o.path)), status.el);
  let info;
  try {
    status.say('Loading the details…');
    info = await call(app.session, 'file_get_info', { path });
  } catch (e) {
    if (!(await app.handleRefusal(e))) status.fail(e);
    return;
  }
  const download = h('button', {
    type: 'button',
    class: 'primary',
    onclick: async () => {
      try {
        status.say('Preparing the download…');
        const t = await call(app.session, 'file.ticket', { path, content_id: info.content_id || '' });
        // The ticket's address is on this origin; the browser streams the file to disk.
        const url = new URL(t.url, location.href);
        const a = h('a', { href: url.pathname + url.search, download: info.display_name || baseName(info.path) });
        document.body.append(a);
        a.click();
        a.remove();
        status.say('Download started.');
      } catch (e) {
        if (!(await app.handleRefusal(e))) status.fail(e);
      }
    },
  }, 'Download');
  show(
    h('h2', {}, info.display_name || baseName(info.path)),
    h('div', { class: 'card' }, facts([
      ['Path', info.path],
      ['Size', formatBytes(info.plaintext_size)],
      ['Type', info.media_type],
      ['Modified', formatTime(info.modified_at)],
      ['Added', formatTime(info.created_at)],
      ['Was', info.original_path || ''],
    ])),
    h('div', { class: 'row' },
      info.kind === 'folder' ? null : download,
      h('button', { type: 'button', onclick: () => driveView(app, back) }, 'Back')),
    status.el);
  status.say('');
}
