// Desktop helpers of the page: "Elegir…" beside each folder field opens the
// desktop's folder dialog (POST /api/pick), and while no folder is set yet a
// first-run offer tries the tool on a sample delivery (POST /api/ejemplo,
// then the usual scan of the form).

import { ErrorApi, post } from './api.js';
import { store } from './store.js';

const PROMPTS = {
  source: 'Elegí la carpeta de originales',
  target: 'Elegí la carpeta de localizados',
};

function campo(nombre) {
  return document.getElementById(`f-${nombre}`);
}

// Puts a value in a form field as if typed, so whoever listens hears it.
function poner(nombre, valor) {
  const input = campo(nombre);
  if (!input) return;
  input.value = valor;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

async function elegirCarpeta(nombre, boton) {
  boton.disabled = true;
  try {
    const r = await post('/api/pick', { prompt: PROMPTS[nombre] || 'Elegí una carpeta' });
    if (r && !r.cancelled && r.path) poner(nombre, r.path);
  } catch (e) {
    if (!(e instanceof ErrorApi)) throw e; // already shown and logged
  } finally {
    boton.disabled = false;
  }
}

function botonesElegir() {
  for (const lugar of document.querySelectorAll('.acciones[data-campo]')) {
    const nombre = lugar.dataset.campo;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'secundario chico boton-elegir';
    b.textContent = 'Elegir…';
    b.title = PROMPTS[nombre] || 'Elegí una carpeta';
    b.addEventListener('click', () => elegirCarpeta(nombre, b));
    lugar.appendChild(b);
  }
}

const sinCarpetas = (st) => !String(st.source ?? '').trim() && !String(st.target ?? '').trim();

function ofertaEjemplo() {
  const form = document.getElementById('form-escaneo');
  if (!form) return;
  const caja = document.createElement('div');
  caja.id = 'ejemplo';
  caja.className = 'ejemplo';
  const texto = document.createElement('p');
  texto.className = 'nota';
  texto.textContent = '¿Primera vez? Probá la herramienta con una entrega de muestra: '
    + '30 originales con sus tomas localizadas y algunas fallas puestas a propósito.';
  const b = document.createElement('button');
  b.type = 'button';
  b.id = 'b-ejemplo';
  b.className = 'secundario';
  b.textContent = 'Probar con un ejemplo';
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      const r = await post('/api/ejemplo', {});
      const a = (r && r.ajustes) || {};
      poner('source', a.source ?? '');
      poner('target', a.target ?? '');
      poner('sub', a.sub ?? 'las');
      form.requestSubmit(); // the scan panel runs it, with its progress and answer
    } catch (e) {
      if (!(e instanceof ErrorApi)) throw e;
    } finally {
      b.disabled = false;
    }
  });
  caja.append(texto, b);
  form.after(caja);
  const ver = (st) => { caja.hidden = !sinCarpetas(st || {}); };
  ver(store.state);
  store.on('estado', ver);
}

export function iniciarEscritorio() {
  botonesElegir();
  ofertaEjemplo();
}
