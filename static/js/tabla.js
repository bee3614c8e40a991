// QC table panel: the summary counters (which double as status filters), the
// free-text filter and the table itself. The table is virtual: only the rows
// in sight (plus a small margin) exist in the DOM, drawn into a pool of row
// elements that is reused as the view scrolls. Filtering and sorting work on
// an array of indices in memory, so a refresh of the rows never rebuilds the
// page.

import { TEXTO_ESTADO, conSigno, fijo, miles } from './formato.js';
import { identidad, store } from './store.js';

const ALTO_FILA = 28; // px; must match --alto-fila in app.css
const MARGEN = 8;     // rows drawn above and below the visible ones

const RANGO = { fail: 3, warn: 2, ok: 1, na: 0 };

// Summary counters: label and which rows each one shows. The first eight are
// always on display, the rest only when they count something.
const CONTADORES = [
  ['total', 'Total', () => true],
  ['ok', 'OK', (r) => r.status === 'ok'],
  ['warn', 'Con aviso', (r) => r.status === 'warn'],
  ['fail', 'Con falla', (r) => r.status === 'fail'],
  ['missing_target', 'Sin localizado', (r) => !!r.source && !r.target],
  ['orphan_target', 'Sin original', (r) => !!r.target && !r.source],
  ['name_fail', 'Nombre incorrecto', (r) => r.name_status === 'fail'],
  ['dur_fail', 'Duración fuera', (r) => r.dur_status === 'fail'],
  ['content_fail', 'Contenido con falla', (r) => r.content_status === 'fail'],
  ['loud_fail', 'Loudness con falla', (r) => r.loud_status === 'fail'],
  ['sin_guion', 'Sin guion', (r) => !!r.content && r.content.has_script === false],
  ['no_verbal', 'No verbal', (r) => !!r.content && r.content.no_verbal === true],
  ['alerta', 'Alerta de loudness', (r) => r.alerta === true],
];
const SIEMPRE = 8;
const POR_CLAVE = new Map(CONTADORES.map(([k, etq, pred]) => [k, { etq, pred }]));

function filtroDe(clave) {
  const c = POR_CLAVE.get(clave);
  // A status outside ok/warn/fail gets a counter of its own name.
  return c ? c.pred : (r) => r.status === clave;
}

const colaborador = new Intl.Collator('es', { numeric: true, sensitivity: 'base' });

// Columns. `valor` gives the sort key (null sorts last either way), `texto`
// the cell text, `estado` marks a status pill, `ayuda` a tooltip.
const COLUMNAS = [
  { id: 'status', titulo: 'Estado', estado: (r) => r.status, valor: (r) => RANGO[r.status] ?? 0, primero: -1 },
  { id: 'source_name', titulo: 'Original', texto: (r) => r.source_name ?? '—', valor: (r) => r.source_name ?? null, ayuda: (r) => r.source || '' },
  { id: 'target_name', titulo: 'Localizado', texto: (r) => r.target_name ?? '—', valor: (r) => r.target_name ?? null, ayuda: (r) => r.target || '' },
  { id: 'source_dur', titulo: 'Dur. orig. (s)', num: true, texto: (r) => fijo(r.source_dur, 2), valor: (r) => r.source_dur ?? null },
  { id: 'target_dur', titulo: 'Dur. loc. (s)', num: true, texto: (r) => fijo(r.target_dur, 2), valor: (r) => r.target_dur ?? null },
  { id: 'diff_pct', titulo: 'Dif. %', num: true, texto: (r) => conSigno(r.diff_pct, 1), valor: (r) => r.diff_pct ?? null },
  { id: 'name_status', titulo: 'Nombre', estado: (r) => r.name_status, valor: (r) => RANGO[r.name_status] ?? null, primero: -1 },
  { id: 'dur_status', titulo: 'Duración', estado: (r) => r.dur_status, valor: (r) => RANGO[r.dur_status] ?? null, primero: -1 },
  { id: 'issues', titulo: 'Observaciones', texto: (r) => (r.issues || []).join(' · '), valor: (r) => (r.issues || []).join(' · ') || null, ayuda: (r) => (r.issues || []).join('\n') },
];

// ---- panel state ----

let filas = [];          // the live rows
let vista = [];          // indices into `filas`, filtered and sorted
let filtro = 'total';
let consulta = [];       // normalised words of the text filter
let orden = { col: null, dir: 1 };
let selPos = -1;         // position of the chosen row inside `vista`
let version = 0;         // bumps whenever the rows themselves change
const pajares = new WeakMap();

let cuerpo;   // scroll container
let alto;     // inner element as tall as all rows
let cabeza;   // frame of the header (scrolls sideways with the body)
const pool = [];

// Lower case without accents, so "sera" finds "¿será …?".
function normalizar(s) {
  return String(s).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

function pajar(r) {
  let p = pajares.get(r);
  if (p === undefined) {
    p = normalizar([r.source, r.target, r.source_name, r.target_name, r.key,
      ...(r.issues || [])].filter(Boolean).join('\n'));
    pajares.set(r, p);
  }
  return p;
}

// ---- counters ----

function pintarContadores(summary) {
  const caja = document.getElementById('contadores');
  const claves = CONTADORES.map(([k]) => k);
  for (const k of Object.keys(summary)) if (!claves.includes(k)) claves.push(k);
  const visibles = claves.filter((k, i) =>
    i < SIEMPRE || (Number(summary[k]) || 0) > 0 || k === filtro);

  // Rebuild the buttons only when the set of counters changes.
  const actuales = [...caja.children].map((b) => b.dataset.filtro);
  if (actuales.join() !== visibles.join()) {
    caja.replaceChildren(...visibles.map((k) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = `contador c-${k}`;
      b.dataset.filtro = k;
      const n = document.createElement('span');
      n.className = 'n';
      const e = document.createElement('span');
      e.className = 'etq';
      e.textContent = POR_CLAVE.get(k)?.etq ?? k;
      b.append(n, e);
      b.addEventListener('click', () => ponerFiltro(filtro === k ? 'total' : k));
      return b;
    }));
  }
  for (const b of caja.children) {
    const k = b.dataset.filtro;
    b.querySelector('.n').textContent = miles(Number(summary[k]) || 0);
    b.setAttribute('aria-pressed', String(k === filtro));
    b.title = k === filtro && k !== 'total' ? 'Mostrar todas las filas' : `Mostrar solo: ${b.querySelector('.etq').textContent}`;
  }
}

function ponerFiltro(k) {
  filtro = k;
  pintarContadores(store.summary);
  recalcular();
  cuerpo.scrollTop = 0;
}

// ---- view (filter + sort) ----

function recalcular() {
  const elegida = store.seleccion; // `vista` may point into the previous rows
  const pred = filtroDe(filtro);
  const idx = [];
  for (let i = 0; i < filas.length; i++) {
    const r = filas[i];
    if (!pred(r)) continue;
    if (consulta.length) {
      const p = pajar(r);
      if (!consulta.every((w) => p.includes(w))) continue;
    }
    idx.push(i);
  }
  if (orden.col) {
    const col = COLUMNAS.find((c) => c.id === orden.col);
    const claves = new Array(filas.length);
    for (const i of idx) claves[i] = col.valor(filas[i]);
    const dir = orden.dir;
    idx.sort((a, b) => {
      const x = claves[a];
      const y = claves[b];
      if (x === null || x === undefined) return (y === null || y === undefined) ? a - b : 1;
      if (y === null || y === undefined) return -1;
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : colaborador.compare(String(x), String(y));
      return c ? c * dir : a - b;
    });
  }
  vista = idx;

  // Keep the chosen row chosen when it is still in view.
  const id = identidad(elegida);
  selPos = id ? vista.findIndex((i) => identidad(filas[i]) === id) : -1;
  if (selPos < 0 && store.seleccion) store.elegir(null);
  else if (selPos >= 0) store.elegir(filas[vista[selPos]]);

  alto.style.height = `${vista.length * ALTO_FILA}px`;
  document.getElementById('tabla').setAttribute('aria-rowcount', String(vista.length + 1));
  const cuenta = document.getElementById('cuenta-vista');
  cuenta.textContent = vista.length === filas.length
    ? `${miles(filas.length)} ${filas.length === 1 ? 'fila' : 'filas'}`
    : `${miles(vista.length)} de ${miles(filas.length)} filas`;
  const vacia = document.getElementById('tabla-vacia');
  vacia.hidden = vista.length > 0;
  vacia.textContent = filas.length === 0
    ? 'Todavía no hay nada analizado: elegí las carpetas y dale Analizar.'
    : 'Ninguna fila coincide con el filtro.';
  version++;
  pintar();
}

// ---- header ----

function pintarCabeza() {
  const fila = document.getElementById('tabla-cabeza');
  fila.replaceChildren(...COLUMNAS.map((c, i) => {
    const th = document.createElement('div');
    th.className = `celda c-${c.id}${c.num ? ' num' : ''}`;
    th.setAttribute('role', 'columnheader');
    th.setAttribute('aria-colindex', String(i + 1));
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'orden';
    b.dataset.col = c.id;
    b.textContent = c.titulo;
    b.title = `Ordenar por ${c.titulo.toLowerCase()}`;
    b.addEventListener('click', () => ordenarPor(c));
    th.appendChild(b);
    return th;
  }));
}

function marcarOrden() {
  for (const th of document.querySelectorAll('#tabla-cabeza [role=columnheader]')) {
    const id = th.querySelector('button').dataset.col;
    const s = orden.col === id ? (orden.dir > 0 ? 'ascending' : 'descending') : 'none';
    th.setAttribute('aria-sort', s);
  }
}

// First click: the column's natural direction; second: the other one; third: back to the server's order.
function ordenarPor(c) {
  const primero = c.primero ?? 1;
  if (orden.col !== c.id) orden = { col: c.id, dir: primero };
  else if (orden.dir === primero) orden = { col: c.id, dir: -primero };
  else orden = { col: null, dir: 1 };
  marcarOrden();
  recalcular();
}

// ---- rows ----

function crearFila() {
  const el = document.createElement('div');
  el.className = 'fila';
  el.setAttribute('role', 'row');
  for (let i = 0; i < COLUMNAS.length; i++) {
    const c = COLUMNAS[i];
    const td = document.createElement('div');
    td.className = `celda c-${c.id}${c.num ? ' num' : ''}`;
    td.setAttribute('role', 'gridcell');
    td.setAttribute('aria-colindex', String(i + 1));
    if (c.estado) {
      const p = document.createElement('span');
      p.className = 'pastilla';
      td.appendChild(p);
    }
    el.appendChild(td);
  }
  el.addEventListener('click', () => elegirPos(Number(el.dataset.pos)));
  alto.appendChild(el);
  return el;
}

function llenar(el, r, pos) {
  el.dataset.pos = String(pos);
  el.setAttribute('aria-rowindex', String(pos + 2));
  el.className = `fila e-${r.status || 'na'}`;
  const celdas = el.children;
  for (let i = 0; i < COLUMNAS.length; i++) {
    const c = COLUMNAS[i];
    const td = celdas[i];
    if (c.estado) {
      const st = c.estado(r) || 'na';
      const p = td.firstElementChild;
      p.className = `pastilla p-${st}`;
      p.textContent = TEXTO_ESTADO[st] ?? st;
    } else {
      td.textContent = c.texto(r);
    }
    td.title = c.ayuda ? c.ayuda(r) : '';
  }
}

function pintar() {
  const arriba = cuerpo.scrollTop;
  const visible = cuerpo.clientHeight || 600;
  const desde = Math.max(0, Math.floor(arriba / ALTO_FILA) - MARGEN);
  const hasta = Math.min(vista.length, Math.ceil((arriba + visible) / ALTO_FILA) + MARGEN);
  const n = Math.max(0, hasta - desde);
  while (pool.length < n) pool.push(crearFila());
  for (let k = 0; k < pool.length; k++) {
    const el = pool[k];
    if (k >= n) {
      el.hidden = true;
      continue;
    }
    const pos = desde + k;
    const r = filas[vista[pos]];
    if (el._pos !== pos || el._ver !== version) {
      llenar(el, r, pos);
      el._pos = pos;
      el._ver = version;
      el.style.transform = `translateY(${pos * ALTO_FILA}px)`;
    }
    el.hidden = false;
    const elegida = pos === selPos;
    el.classList.toggle('elegida', elegida);
    el.setAttribute('aria-selected', String(elegida));
    if (elegida) el.id = 'fila-elegida';
    else el.removeAttribute('id');
  }
  if (selPos >= 0) cuerpo.setAttribute('aria-activedescendant', 'fila-elegida');
  else cuerpo.removeAttribute('aria-activedescendant');
}

let pedido = false;
function pintarLuego() {
  if (pedido) return;
  pedido = true;
  requestAnimationFrame(() => {
    pedido = false;
    pintar();
  });
}

// ---- selection and keyboard ----

function elegirPos(pos) {
  if (!vista.length) return;
  selPos = Math.max(0, Math.min(vista.length - 1, pos));
  // Bring it into sight.
  const top = selPos * ALTO_FILA;
  if (top < cuerpo.scrollTop) cuerpo.scrollTop = top;
  else if (top + ALTO_FILA > cuerpo.scrollTop + cuerpo.clientHeight) {
    cuerpo.scrollTop = top + ALTO_FILA - cuerpo.clientHeight;
  }
  store.elegir(filas[vista[selPos]]);
  pintar();
}

function teclado(e) {
  const pagina = Math.max(1, Math.floor(cuerpo.clientHeight / ALTO_FILA) - 1);
  const mover = {
    ArrowDown: () => elegirPos(selPos + 1),
    ArrowUp: () => elegirPos(selPos < 0 ? 0 : selPos - 1),
    PageDown: () => elegirPos(selPos + pagina),
    PageUp: () => elegirPos(selPos - pagina),
    Home: () => elegirPos(0),
    End: () => elegirPos(vista.length - 1),
  }[e.key];
  if (mover) {
    e.preventDefault();
    mover();
  }
}

// ---- start ----

export function iniciarTabla() {
  cuerpo = document.getElementById('tabla-cuerpo');
  alto = document.getElementById('tabla-alto');
  cabeza = document.getElementById('tabla-cabeza-marco');
  pintarCabeza();
  marcarOrden();

  cuerpo.addEventListener('scroll', () => {
    cabeza.scrollLeft = cuerpo.scrollLeft;
    pintarLuego();
  }, { passive: true });
  cuerpo.addEventListener('keydown', teclado);
  new ResizeObserver(pintarLuego).observe(cuerpo);

  const buscar = document.getElementById('buscar');
  let espera = 0;
  buscar.addEventListener('input', () => {
    clearTimeout(espera);
    espera = setTimeout(() => {
      consulta = normalizar(buscar.value).split(/\s+/).filter(Boolean);
      recalcular();
      cuerpo.scrollTop = 0;
    }, 120);
  });
  buscar.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && buscar.value) {
      buscar.value = '';
      buscar.dispatchEvent(new Event('input'));
    } else if (e.key === 'ArrowDown' || e.key === 'Enter') {
      e.preventDefault();
      cuerpo.focus();
      if (selPos < 0) elegirPos(0);
    }
  });
  // "/" jumps to the search box from anywhere that is not a text field.
  document.addEventListener('keydown', (e) => {
    if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || t.isContentEditable) return;
    e.preventDefault();
    buscar.focus();
    buscar.select();
  });

  store.on('filas', ({ rows, summary, origen }) => {
    filas = rows;
    if (origen === 'escaneo') {
      selPos = -1;
      store.elegir(null);
      cuerpo.scrollTop = 0;
    }
    pintarContadores(summary);
    recalcular();
  });
  pintarContadores(store.summary);
  filas = store.rows;
  recalcular();
}
