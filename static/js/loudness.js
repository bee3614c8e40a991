// Loudness panel: the loudness spec picker (specs.js) and "Medir loudness", which
// starts the background job (POST /api/job/loudness) over every localized
// file of the table, and the originals when asked. While it runs the panel
// polls the job (GET /api/job/<id>), shows its progress and lets the user
// stop it (POST /api/job/<id>/cancel); at the end it reloads the rows so the
// table shows what was measured.

import { ErrorApi, get, post } from './api.js';
import { pintarBarra } from './barra.js';
import { mostrar } from './avisos.js';
import { fijo, miles } from './formato.js';
import { iniciarSpecs, specElegida, specGuardada } from './specs.js';
import { store } from './store.js';

const SONDEO_MS = 300;

const $ = (sel) => document.querySelector(sel);
const dormir = (ms) => new Promise((r) => setTimeout(r, ms));
const archivos = (n) => `${miles(n)} ${n === 1 ? 'archivo' : 'archivos'}`;

let trabajo = null; // id of the job under way

function pintarProgreso(job) {
  const total = Number(job.total) || 0;
  const hecho = Number(job.done) || 0;
  $('#loudness-fase').textContent = job.message || 'midiendo…';
  pintarBarra($('#loudness-barra'), $('#loudness-cuenta'), hecho, total);
}

function enCurso(si) {
  $('#b-loudness').disabled = si;
  $('#b-loudness').toggleAttribute('aria-busy', si);
  $('#loudness-progreso').hidden = !si;
  const cancelar = $('#b-loudness-cancelar');
  cancelar.disabled = false;
  cancelar.textContent = 'Cancelar';
}

function contarFin(job) {
  const r = $('#loudness-resultado');
  const medidos = job.result && typeof job.result === 'object' ? Number(job.result.medidos) || 0 : 0;
  if (job.status === 'listo') {
    r.textContent = medidos
      ? `Loudness medido: ${archivos(medidos)} en ${fijo(Number(job.elapsed) || 0, 1)} s.`
      : 'No había archivos para medir.';
  } else if (job.status === 'cancelado') {
    r.textContent = `Cancelado: ${miles(Number(job.done) || 0)} de ${archivos(Number(job.total) || 0)} medidos.`;
  } else {
    r.textContent = 'La medición falló.';
    mostrar(`La medición de loudness falló: ${job.error || 'error desconocido'}`, 'error');
  }
}

// Follows a job until it ends; one request at a time.
async function seguir(job) {
  trabajo = job.id;
  enCurso(true);
  try {
    for (;;) {
      pintarProgreso(job);
      if (job.status !== 'corriendo') break;
      await dormir(SONDEO_MS);
      try {
        job = await get(`/api/job/${encodeURIComponent(trabajo)}`, { avisar: false });
      } catch (e) {
        if (!(e instanceof ErrorApi)) throw e;
        $('#loudness-resultado').textContent = 'Se perdió el seguimiento de la medición.';
        return;
      }
    }
    contarFin(job);
  } finally {
    trabajo = null;
    enCurso(false);
  }
  // The table shows the new measurements (the job judged the rows again).
  try {
    const r = await get('/api/rows', { avisar: false });
    store.setRows(r.rows, r.summary, r.raices, 'sondeo');
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e;
  }
}

async function medir() {
  if (trabajo) return;
  $('#loudness-resultado').textContent = '';
  const eleccion = specElegida();
  const cuerpo = { ...eleccion, include_source: $('#f-loudness-originales').checked };
  $('#b-loudness').disabled = true;
  let job;
  try {
    job = await post('/api/job/loudness', cuerpo);
  } catch (e) {
    $('#b-loudness').disabled = false;
    if (!(e instanceof ErrorApi)) throw e;
    return;
  }
  specGuardada(eleccion);
  await seguir(job);
}

async function cancelar() {
  if (!trabajo) return;
  const b = $('#b-loudness-cancelar');
  b.disabled = true;
  b.textContent = 'Cancelando…';
  try {
    await post(`/api/job/${encodeURIComponent(trabajo)}/cancel`, {}, { avisar: false });
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e;
    b.disabled = false;
    b.textContent = 'Cancelar';
  }
}

export function iniciarLoudness() {
  iniciarSpecs();
  $('#b-loudness').addEventListener('click', medir);
  $('#b-loudness-cancelar').addEventListener('click', cancelar);
}
