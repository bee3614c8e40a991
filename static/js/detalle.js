// Detail panel: choosing a row of the table shows, for its original and its
// localized file, the waveform drawn from the analysis envelope (GET
// /api/analyze), the levels that matter at a glance and a player
// (<audio src="/api/audio?path=…">). Rows travel with paths relative to the
// scan's folders (`raices`); the full path is put back together here.

import { ErrorApi, get } from './api.js';
import { TEXTO_ESTADO, fijo, miles } from './formato.js';
import { identidad, store } from './store.js';

const ESPERA_MS = 120; // arrow keys run through rows faster than files are read
const ALTO_ONDA = 72;  // px

const LADOS = [
  { clave: 'source', id: 'detalle-src', titulo: 'Original', falta: 'Sin original' },
  { clave: 'target', id: 'detalle-tgt', titulo: 'Localizado', falta: 'Sin localizado' },
];

const $ = (sel) => document.querySelector(sel);

let actual = '';   // identity of the row on display
let pedido = 0;    // bumps with every new row, so late answers are dropped
let espera = 0;
const envolventes = new Map(); // canvas -> peaks, to redraw on resize

// The absolute path of a row's file: relative paths hang from their root.
export function rutaCompleta(rel, raiz) {
  if (!rel) return '';
  if (rel.startsWith('/') || !raiz) return rel;
  return `${String(raiz).replace(/\/+$/, '')}/${rel}`;
}

// ---- waveform ----

function dibujar(canvas, peaks) {
  const dpr = window.devicePixelRatio || 1;
  const ancho = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const alto = Math.max(1, Math.round(ALTO_ONDA * dpr));
  canvas.width = ancho;
  canvas.height = alto;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, ancho, alto);
  const medio = alto / 2;
  g.fillStyle = getComputedStyle(canvas).getPropertyValue('--linea-media').trim() || '#2a323b';
  g.fillRect(0, Math.floor(medio), ancho, Math.max(1, Math.round(dpr)));
  if (!peaks.length) return;
  g.fillStyle = getComputedStyle(canvas).color;
  // One column per pixel: the largest point of the envelope that falls in it.
  for (let x = 0; x < ancho; x++) {
    const desde = Math.floor((x * peaks.length) / ancho);
    const hasta = Math.max(desde + 1, Math.floor(((x + 1) * peaks.length) / ancho));
    let v = 0;
    for (let k = desde; k < hasta && k < peaks.length; k++) v = Math.max(v, Math.abs(peaks[k]));
    const h = Math.max(dpr, Math.min(1, v) * (alto - 2));
    g.fillRect(x, medio - h / 2, 1, h);
  }
  canvas.dataset.puntos = String(peaks.length);
}

const redibujar = new ResizeObserver((entradas) => {
  for (const e of entradas) {
    const peaks = envolventes.get(e.target);
    if (peaks) dibujar(e.target, peaks);
  }
});

// ---- one side ----

function dato(dl, nombre, valor, clase = '') {
  const dt = document.createElement('dt');
  dt.textContent = nombre;
  const dd = document.createElement('dd');
  dd.textContent = valor;
  if (clase) dd.className = clase;
  dl.append(dt, dd);
}

function niveles(dl, a, fila, lado) {
  dl.replaceChildren();
  if (a.error) {
    dato(dl, 'Análisis', `no se pudo leer: ${a.error}`, 'malo');
    return;
  }
  dato(dl, 'Duración', `${fijo(a.duration, 3)} s`);
  dato(dl, 'Pico', `${fijo(a.peak_db, 2)} dBFS`, a.silent ? 'malo' : '');
  dato(dl, 'Nivel activo', `${fijo(a.rms_active_db, 2)} dB`);
  dato(dl, 'RMS total', `${fijo(a.rms_db, 2)} dB`);
  dato(dl, 'Silencio inicial', `${fijo(a.head_silence, 3)} s`);
  dato(dl, 'Silencio final', `${fijo(a.tail_silence, 3)} s`);
  const clip = Number(a.clipped_samples) || 0;
  dato(dl, 'Clipeo', clip ? `${miles(clip)} ${clip === 1 ? 'muestra' : 'muestras'}` : 'ninguno', clip > 8 ? 'malo' : '');
  if (a.silent) dato(dl, 'Audio', 'mudo', 'malo');
  // The table's loudness figure belongs to the localized file.
  if (lado === 'target' && typeof fila.lufs === 'number') dato(dl, 'Integrado', `${fijo(fila.lufs, 1)} LUFS`);
}

function armarLado(caja, lado, fila, ruta) {
  caja.replaceChildren();
  const cab = document.createElement('h3');
  cab.textContent = lado.titulo;
  caja.appendChild(cab);
  if (!ruta) {
    const p = document.createElement('p');
    p.className = 'nota falta';
    p.textContent = lado.falta;
    caja.appendChild(p);
    return null;
  }
  const nombre = document.createElement('p');
  nombre.className = 'archivo';
  nombre.textContent = fila[`${lado.clave}_name`] || ruta.split('/').pop();
  nombre.title = ruta;
  const canvas = document.createElement('canvas');
  canvas.className = `onda onda-${lado.clave}`;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `Forma de onda: ${lado.titulo.toLowerCase()}`);
  const dl = document.createElement('dl');
  dl.className = 'niveles';
  dato(dl, 'Análisis', 'leyendo…');
  const audio = document.createElement('audio');
  audio.controls = true;
  audio.preload = 'none';
  audio.src = `/api/audio?path=${encodeURIComponent(ruta)}`;
  // One player at a time: starting one pauses the other.
  audio.addEventListener('play', () => {
    for (const otro of document.querySelectorAll('#panel-detalle audio')) if (otro !== audio) otro.pause();
  });
  caja.append(nombre, canvas, audio, dl);
  return { canvas, dl };
}

async function cargarLado(lado, fila, ruta, n) {
  const caja = document.getElementById(lado.id);
  const partes = armarLado(caja, lado, fila, ruta);
  if (!partes) return;
  let a;
  try {
    a = await get(`/api/analyze?path=${encodeURIComponent(ruta)}`, { avisar: false });
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e;
    if (n === pedido) {
      partes.dl.replaceChildren();
      dato(partes.dl, 'Análisis', 'no disponible', 'malo');
    }
    return;
  }
  if (n !== pedido) return;
  const peaks = Array.isArray(a && a.peaks) ? a.peaks : [];
  envolventes.set(partes.canvas, peaks);
  dibujar(partes.canvas, peaks);
  redibujar.observe(partes.canvas);
  niveles(partes.dl, a || {}, fila, lado.clave);
}

// ---- the panel ----

function cabecera(fila) {
  $('#detalle-titulo').textContent = fila.source_name || fila.target_name || fila.key || '';
  const p = $('#detalle-estado');
  const st = fila.status || 'na';
  p.className = `pastilla p-${st}`;
  p.textContent = TEXTO_ESTADO[st] ?? st;
  $('#detalle-notas').textContent = (fila.issues || []).join(' · ');
}

function abrir(fila) {
  const panel = $('#panel-detalle');
  panel.hidden = false;
  cabecera(fila);
  const id = identidad(fila);
  if (id === actual) return; // the same row, refreshed by a poll
  actual = id;
  const n = ++pedido;
  for (const c of envolventes.keys()) redibujar.unobserve(c);
  envolventes.clear();
  clearTimeout(espera);
  espera = setTimeout(() => {
    if (n !== pedido) return;
    for (const lado of LADOS) {
      const ruta = rutaCompleta(fila[lado.clave], store.raices[lado.clave]);
      cargarLado(lado, fila, ruta, n);
    }
  }, ESPERA_MS);
}

function cerrar() {
  ++pedido;
  actual = '';
  clearTimeout(espera);
  for (const a of document.querySelectorAll('#panel-detalle audio')) a.pause();
  $('#panel-detalle').hidden = true;
}

export function iniciarDetalle() {
  $('#b-detalle-cerrar').addEventListener('click', cerrar);
  store.on('seleccion', (fila) => (fila ? abrir(fila) : cerrar()));
  // A click on the chosen row brings a closed panel back (the choice itself did not change).
  $('#tabla-alto').addEventListener('click', () => {
    if ($('#panel-detalle').hidden && store.seleccion) abrir(store.seleccion);
  });
  // A fresh table is another set of files.
  store.on('filas', ({ origen }) => { if (origen === 'escaneo') cerrar(); });
}
