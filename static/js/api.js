// The only door to the server: every request of the page goes through here.
// JSON in and out; the server's own notices (`aviso`, `ocupado`, `cancelado`)
// are shown as notices, and every failure (HTTP 500, a broken answer, no
// connection, an uncaught error in the page) is shown and sent to
// /api/log-front so that it lands in the program's log.

import { mostrar } from './avisos.js';

const RUTA_LOG = '/api/log-front';
const AVISO_OCUPADO = 'ya hay un análisis en curso — esperá a que termine';

export class ErrorApi extends Error {
  constructor(mensaje, { ruta, estado = 0, datos = null, reportado = false } = {}) {
    super(mensaje);
    this.name = 'ErrorApi';
    this.ruta = ruta;
    this.estado = estado;
    this.datos = datos;
    this.reportado = reportado;
  }
}

// A page stuck in a failing loop must not flood the log.
let enviados = [];
const TOPE_POR_MINUTO = 30;

export function reportar({ mensaje, donde, detalle }) {
  const ahora = Date.now();
  enviados = enviados.filter((t) => ahora - t < 60000);
  if (enviados.length >= TOPE_POR_MINUTO) return;
  enviados.push(ahora);
  const cuerpo = JSON.stringify({
    mensaje: String(mensaje ?? ''),
    donde: String(donde ?? ''),
    detalle: String(detalle ?? ''),
  });
  // Reporting never raises: if the server is gone there is no one to tell.
  fetch(RUTA_LOG, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: cuerpo,
  }).catch(() => {});
}

function avisarRespuesta(datos) {
  if (!datos || typeof datos !== 'object' || Array.isArray(datos)) return;
  if (datos.ocupado) mostrar(datos.aviso || AVISO_OCUPADO, 'aviso');
  else if (datos.cancelado) mostrar('Cancelado.', 'info');
  else if (datos.aviso) mostrar(datos.aviso, 'aviso');
}

// One request. `cuerpo` (any JSON value) makes it carry a JSON body.
// Option `avisar` (default true) shows the server's notices.
export async function pedir(ruta, { metodo = 'GET', cuerpo, avisar = true } = {}) {
  const init = { method: metodo, headers: { Accept: 'application/json' } };
  if (cuerpo !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(cuerpo);
  }

  let resp;
  try {
    resp = await fetch(ruta, init);
  } catch (e) {
    const msg = `Sin conexión con el servidor local (${metodo} ${ruta}).`;
    mostrar(msg, 'error');
    reportar({ mensaje: `sin conexión: ${e.message}`, donde: `${metodo} ${ruta}`, detalle: e.stack });
    throw new ErrorApi(msg, { ruta, reportado: true });
  }

  const crudo = await resp.text();
  let datos = null;
  let legible = true;
  try { datos = crudo === '' ? null : JSON.parse(crudo); } catch { legible = false; }

  if (!resp.ok) {
    const error = (legible && datos && datos.error) ? datos.error : `HTTP ${resp.status}`;
    const msg = `Falló ${ruta}: ${error}`;
    mostrar(msg, 'error');
    // The server logs its own 500s with the trace; the page adds what it saw,
    // so both ends of a failure sit side by side in the log.
    if (resp.status >= 500) {
      reportar({
        mensaje: `HTTP ${resp.status} en ${metodo} ${ruta}: ${error}`,
        donde: (legible && datos && datos.donde) || ruta,
        detalle: (legible && datos && datos.detalle) || crudo.slice(-800),
      });
    }
    throw new ErrorApi(msg, { ruta, estado: resp.status, datos: legible ? datos : null, reportado: true });
  }

  if (!legible) {
    const msg = `Respuesta ilegible de ${ruta}.`;
    mostrar(msg, 'error');
    reportar({ mensaje: 'respuesta que no es JSON', donde: `${metodo} ${ruta}`, detalle: crudo.slice(0, 800) });
    throw new ErrorApi(msg, { ruta, estado: resp.status, reportado: true });
  }

  if (avisar) avisarRespuesta(datos);
  return datos;
}

export const get = (ruta, opciones = {}) => pedir(ruta, { ...opciones, metodo: 'GET' });
export const post = (ruta, cuerpo = {}, opciones = {}) => pedir(ruta, { ...opciones, metodo: 'POST', cuerpo });

// Uncaught failures of the page itself.
export function vigilarErrores() {
  window.addEventListener('error', (ev) => {
    const donde = ev.filename ? `${ev.filename}:${ev.lineno}:${ev.colno}` : 'pantalla';
    mostrar(`Algo falló en la pantalla: ${ev.message}`, 'error');
    reportar({ mensaje: ev.message, donde, detalle: ev.error && ev.error.stack });
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const r = ev.reason;
    if (r instanceof ErrorApi && r.reportado) return; // already shown and logged
    const mensaje = r && r.message ? r.message : String(r);
    mostrar(`Algo falló en la pantalla: ${mensaje}`, 'error');
    reportar({ mensaje, donde: 'promesa sin atender', detalle: r && r.stack });
  });
}
