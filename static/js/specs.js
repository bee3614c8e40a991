// Loudness spec picker: one of the presets the server put into the page, or
// the user's own checks (metric, range, margin, estimated, LRA limit). The
// line under it says in words what the chosen loudness spec asks for (POST
// /api/spec/describe). The choice reaches the settings with the scan and the
// loudness job (both send `specElegida()`), so this panel keeps its own copy
// and does not let an unrelated settings refresh undo what the user picked.

import { ErrorApi, post } from './api.js';
import { store } from './store.js';

// Same keys, names and units as the server's metric table.
const METRICAS = [
  { key: 'rms', label: 'Nivel medio', unidad: 'dB', ayuda: 'RMS de la parte que suena, sin el silencio de cabeza y cola' },
  { key: 'sample', label: 'Pico', unidad: 'dBFS', ayuda: 'pico de muestra' },
  { key: 'lufs', label: 'Integrado', unidad: 'LUFS', ayuda: 'loudness integrado EBU R128' },
  { key: 'true', label: 'True peak', unidad: 'dBTP', ayuda: 'pico real con sobremuestreo x4' },
];

const $ = (sel) => document.querySelector(sel);

let guardado = '';  // the settings' loudness spec as last seen from the server
let pedidoTexto = 0;
let esperaTexto = 0;

// ---- values ----

// A number field: a finite number, or null when empty or unreadable.
function leerNumero(input) {
  const v = parseFloat(String(input.value).replace(',', '.'));
  return Number.isFinite(v) ? v : null;
}

function ponerNumero(input, v) {
  const n = typeof v === 'number' ? v : parseFloat(String(v ?? '').replace(',', '.'));
  input.value = Number.isFinite(n) ? String(n) : '';
}

// What the settings store: {spec, spec_custom}.
export function specElegida() {
  const checks = [];
  for (const m of METRICAS) {
    const fila = document.querySelector(`.spec-metrica[data-metrica="${m.key}"]`);
    if (!fila.querySelector('.usar').checked) continue;
    checks.push({ metric: m.key, min: leerNumero(fila.querySelector('.min')), max: leerNumero(fila.querySelector('.max')) });
  }
  return {
    spec: $('#f-spec').value,
    spec_custom: {
      activa: $('#f-spec-propias').checked,
      checks,
      lra_max: leerNumero($('#f-spec-lra')),
      orientativa: $('#f-spec-estimada').checked,
      margen: leerNumero($('#f-spec-margen')),
    },
  };
}

const huella = (spec, custom) => JSON.stringify([spec ?? '', custom ?? {}]);

// The scan or the loudness job saved this choice: a later settings refresh that carries
// it is not a change.
export function specGuardada(eleccion) {
  guardado = huella(eleccion.spec, eleccion.spec_custom);
}

// ---- the form ----

function opciones() {
  const sel = $('#f-spec');
  const presets = Array.isArray(store.pagina.presets) ? store.pagina.presets : [];
  sel.replaceChildren(...presets.map((p) => {
    const o = document.createElement('option');
    o.value = p.key ?? '';
    o.textContent = p.label ?? p.key;
    return o;
  }));
}

function filasMetricas() {
  const caja = $('#spec-metricas');
  caja.replaceChildren(...METRICAS.map((m) => {
    const fila = document.createElement('div');
    fila.className = 'spec-metrica';
    fila.dataset.metrica = m.key;
    const etq = document.createElement('label');
    etq.className = 'check chico';
    etq.title = m.ayuda;
    const usar = document.createElement('input');
    usar.type = 'checkbox';
    usar.className = 'usar';
    etq.append(usar, document.createTextNode(` ${m.label}`));
    const campo = (clase, texto) => {
      const i = document.createElement('input');
      i.type = 'number';
      i.step = '0.1';
      i.inputMode = 'decimal';
      i.className = clase;
      i.placeholder = texto;
      i.setAttribute('aria-label', `${m.label}: ${texto} (${m.unidad})`);
      return i;
    };
    const unidad = document.createElement('span');
    unidad.className = 'unidad';
    unidad.textContent = m.unidad;
    fila.append(etq, campo('min', 'mín.'), campo('max', 'máx.'), unidad);
    return fila;
  }));
}

function rellenar(st) {
  const sel = $('#f-spec');
  const spec = st.spec ?? '';
  sel.value = spec;
  if (sel.value !== spec) sel.value = '';  // a key the table no longer has
  const c = (st.spec_custom && typeof st.spec_custom === 'object') ? st.spec_custom : {};
  $('#f-spec-propias').checked = !!c.activa;
  const checks = Array.isArray(c.checks) ? c.checks : [];
  for (const m of METRICAS) {
    const fila = document.querySelector(`.spec-metrica[data-metrica="${m.key}"]`);
    const ch = checks.find((x) => x && x.metric === m.key);
    fila.querySelector('.usar').checked = !!ch;
    ponerNumero(fila.querySelector('.min'), ch ? ch.min : null);
    ponerNumero(fila.querySelector('.max'), ch ? ch.max : null);
  }
  ponerNumero($('#f-spec-lra'), c.lra_max);
  $('#f-spec-estimada').checked = !!c.orientativa;
  ponerNumero($('#f-spec-margen'), c.margen);
  guardado = huella(st.spec, st.spec_custom);
  mostrarEditor();
}

function mostrarEditor() {
  const propias = $('#f-spec-propias').checked;
  $('#spec-editor').hidden = !propias;
  $('#f-spec').disabled = propias;
  for (const fila of document.querySelectorAll('.spec-metrica')) {
    const usar = fila.querySelector('.usar').checked;
    for (const i of fila.querySelectorAll('input[type=number]')) i.disabled = !usar;
  }
  $('#f-spec-margen').disabled = !$('#f-spec-estimada').checked;
}

// ---- the one-line description ----

async function describir() {
  const n = ++pedidoTexto;
  try {
    const r = await post('/api/spec/describe', specElegida(), { avisar: false });
    if (n === pedidoTexto) $('#spec-texto').textContent = (r && r.texto) || '';
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e;
  }
}

function describirLuego() {
  clearTimeout(esperaTexto);
  esperaTexto = setTimeout(describir, 150);
}

export function iniciarSpecs() {
  opciones();
  filasMetricas();
  rellenar(store.state);
  const panel = $('#panel-loudness');
  const cambio = () => {
    mostrarEditor();
    describirLuego();
  };
  panel.addEventListener('input', (e) => { if (e.target.closest('.spec')) cambio(); });
  panel.addEventListener('change', (e) => { if (e.target.closest('.spec')) cambio(); });
  // Only a real change of the saved loudness spec (another project, a restore) reaches the form.
  store.on('estado', (st) => {
    if (huella(st.spec, st.spec_custom) === guardado) return;
    rellenar(st);
    describir();
  });
  describir();
}
