// A few DOM helpers: elements are built with text nodes only, so nothing from the service is ever
// parsed as markup.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else if (name === 'class') el.className = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Replaces the main area's content and moves focus to its first heading, so that keyboard and
// screen reader users land on the new view.
export function show(...children) {
  const main = document.getElementById('app');
  main.replaceChildren(...children.flat(Infinity).filter(Boolean));
  const heading = main.querySelector('h2');
  if (heading) {
    heading.setAttribute('tabindex', '-1');
    heading.focus();
  }
}

// A live region for progress and errors.
export function statusLine() {
  const el = h('p', { class: 'status', role: 'status', 'aria-live': 'polite' });
  return {
    el,
    say(text) {
      el.classList.remove('error');
      el.textContent = text;
    },
    fail(error) {
      el.classList.add('error');
      el.textContent = error?.message || String(error);
    },
  };
}

export function facts(rows) {
  return h('dl', { class: 'facts' }, rows.filter(([, v]) => v !== '' && v !== undefined).map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}
