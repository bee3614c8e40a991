// Scan panel: the form with the folders, the sub-extension, the mode, the
// naming rule and the fixed percentages; "Analizar" posts it to /api/scan
// and, while the scan runs, shows the progress record polled from
// /api/progreso.

import { ErrorApi, get, post } from './api.js';
import { pintarBarra } from './barra.js';
import { limpiar, mostrar } from './avisos.js';
import { miles } from './formato.js';
import { specElegida, specGuardada } from './specs.js';
import { store } from './store.js';

const SONDEO_MS = 250;

const $ = (sel) => document.querySelector(sel);
const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

let enCurso = false;

// ---- lists of the naming rule (quitar, reemplazar) ----

function botonBorrar(etiqueta, alBorrar) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'boton-borrar';
  b.textContent = '×';
  b.title = etiqueta;
  b.setAttribute('aria-label', etiqueta);
  b.addEventListener('click', alBorrar);
  return b;
}

function campoTexto(clase, valor, etiqueta, placeholder = '') {
  const i = document.createElement('input');
  i.type = 'text';
  i.className = clase;
  i.value = valor ?? '';
  i.spellcheck = false;
  i.autocomplete = 'off';
  i.placeholder = placeholder;
  i.setAttribute('aria-label', etiqueta);
  return i;
}

function agregarToken(valor = '', enfocar = false) {
  const item = document.createElement('div');
  item.className = 'item-lista';
  const campo = campoTexto('token', valor, 'Texto a quitar del nombre', '_esLA');
  item.append(campo, botonBorrar('Borrar este texto', () => item.remove()));
  $('#lista-quitar').appendChild(item);
  if (enfocar) campo.focus();
}

function agregarReemplazo(r = {}, enfocar = false) {
  const item = document.createElement('div');
  item.className = 'item-lista item-reemplazo';
  const de = campoTexto('de', r.de, 'Buscar', 'buscar');
  const a = campoTexto('a', r.a, 'Reemplazar por', 'reemplazo');
  const etiqueta = document.createElement('label');
  etiqueta.className = 'check chico';
  const rx = document.createElement('input');
  rx.type = 'checkbox';
  rx.className = 'regex';
  rx.checked = !!r.regex;
  etiqueta.append(rx, document.createTextNode(' regex'));
  etiqueta.title = 'Buscar como expresión regular (el reemplazo admite \\1, \\2…)';
  item.append(de, a, etiqueta, botonBorrar('Borrar este reemplazo', () => item.remove()));
  $('#lista-reemplazar').appendChild(item);
  if (enfocar) de.focus();
}

// ---- form <-> settings ----

function rellenar(st) {
  const n = st.naming || {};
  $('#f-source').value = st.source ?? '';
  $('#f-target').value = st.target ?? '';
  $('#f-sub').value = st.sub ?? '';
  $('#f-modo').value = st.modo === 'entrega' ? 'entrega' : 'cotejo';
  $('#f-warn').value = st.warn_pct ?? '';
  $('#f-fail').value = st.fail_pct ?? '';
  $('#f-recursive').checked = st.recursive !== false;

  $('#lista-quitar').replaceChildren();
  for (const t of n.quitar || []) agregarToken(t);
  $('#lista-reemplazar').replaceChildren();
  for (const r of n.reemplazar || []) agregarReemplazo(r);
  $('#f-agregar').value = n.agregar ?? '';
  $('#f-sep').value = n.sep ?? '_';
  $('#f-ignorar').value = (n.ignorar_campos || []).join(', ');
  $('#f-caso').value = ['minusculas', 'mayusculas'].includes(n.caso) ? n.caso : '';
  $('#f-entrega-desde').value = n.entrega_desde === 'entrante' ? 'entrante' : 'original';
  $('#f-con-sub').checked = !!n.con_sub;
}

function numero(sel, previo) {
  const v = parseFloat($(sel).value);
  return Number.isFinite(v) ? v : previo;
}

// The settings patch the form stands for.
export function leerFormulario() {
  const st = store.state;
  const quitar = [...document.querySelectorAll('#lista-quitar .token')]
    .map((i) => i.value)
    .filter((t) => t.trim() !== '');
  const reemplazar = [...document.querySelectorAll('#lista-reemplazar .item-reemplazo')]
    .map((it) => ({
      de: it.querySelector('.de').value,
      a: it.querySelector('.a').value,
      regex: it.querySelector('.regex').checked,
    }))
    .filter((r) => r.de.trim() !== '');
  const ignorar = $('#f-ignorar').value
    .split(/[\s,;]+/)
    .filter((t) => /^\d+$/.test(t))
    .map(Number);
  return {
    ...specElegida(),
    source: $('#f-source').value.trim(),
    target: $('#f-target').value.trim(),
    sub: $('#f-sub').value,
    modo: $('#f-modo').value,
    warn_pct: numero('#f-warn', st.warn_pct),
    fail_pct: numero('#f-fail', st.fail_pct),
    recursive: $('#f-recursive').checked,
    naming: {
      ...(st.naming || {}),
      quitar,
      agregar: $('#f-agregar').value,
      reemplazar,
      sep: $('#f-sep').value,
      ignorar_campos: ignorar,
      caso: $('#f-caso').value,
      entrega_desde: $('#f-entrega-desde').value,
      con_sub: $('#f-con-sub').checked,
    },
  };
}

// ---- progress ----

function pintarProgreso(p) {
  const caja = $('#progreso');
  caja.hidden = false;
  const total = Number(p && p.total) || 0;
  const hecho = Number(p && p.hecho) || 0;
  $('#progreso-fase').textContent = (p && p.fase) || 'trabajando…';
  pintarBarra($('#progreso-barra'), $('#progreso-cuenta'), hecho, total);
}

// Polls the progress record until stopped; one request at a time.
function sondearProgreso() {
  let vivo = true;
  pintarProgreso({ fase: 'empezando', hecho: 0, total: 0 });
  (async () => {
    while (vivo) {
      await dormir(SONDEO_MS);
      if (!vivo) break;
      try {
        const p = await get('/api/progreso', { avisar: false });
        if (vivo) pintarProgreso(p);
      } catch (e) {
        if (!(e instanceof ErrorApi)) throw e;
        break; // already shown and logged; the scan's own answer decides the rest
      }
    }
  })();
  return () => {
    vivo = false;
    $('#progreso').hidden = true;
  };
}

// ---- the scan ----

async function analizar() {
  if (enCurso) return;
  enCurso = true;
  const boton = $('#b-analizar');
  boton.disabled = true;
  boton.setAttribute('aria-busy', 'true');
  limpiar('aviso');
  const resultado = $('#resultado-escaneo');
  resultado.textContent = '';
  const parar = sondearProgreso();
  try {
    const form = leerFormulario();
    const r = await post('/api/scan', form);
    if (!r || r.ocupado) return; // the notice is already up
    if (r.state) {
      specGuardada(form);
      store.setState(r.state);
    }
    if (r.aviso) {
      // Pairing refused: the notice says why; the table keeps the last scan.
      resultado.textContent = 'No se analizó nada.';
      return;
    }
    store.setRows(r.rows, r.summary, r.raices, 'escaneo');
    store.emitir('escaneo', r);
    if (r.tol_del_guion) mostrar(r.tol_del_guion, 'aviso');
    if (r.suelto) mostrar(r.suelto, 'aviso');
    const n = (r.rows || []).length;
    resultado.textContent = `${miles(n)} ${n === 1 ? 'fila' : 'filas'} en ${miles(r.elapsed_ms || 0)} ms`;
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e;
    resultado.textContent = 'El análisis falló.';
  } finally {
    parar();
    enCurso = false;
    boton.disabled = false;
    boton.removeAttribute('aria-busy');
  }
}

export function iniciarEscaneo() {
  rellenar(store.state);
  store.on('estado', rellenar);
  $('#b-agregar-token').addEventListener('click', () => agregarToken('', true));
  $('#b-agregar-reemplazo').addEventListener('click', () => agregarReemplazo({}, true));
  $('#form-escaneo').addEventListener('submit', (e) => {
    e.preventDefault();
    analizar();
  });
}
