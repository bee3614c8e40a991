// The page's shared memory: the settings state, the page variables and the
// live rows. Panels read from here and listen for changes; only the panel
// that talks to a route writes the answer back.
//
// Events (CustomEvent, detail as noted):
//   'estado'    — the settings state changed            (detail: state)
//   'filas'     — rows/summary/raices were replaced     (detail: {rows, summary, raices, origen})
//   'seleccion' — the chosen row of the table changed    (detail: row or null)
//   'escaneo'   — a scan answered (detail: the whole answer, for panels that
//                 need its other keys: docs, suelto_de, …)

const bus = new EventTarget();

export const store = {
  pagina: { presets: [], modes: [], models: [], asr_ok: false, ffmpeg: false },
  state: {},
  rows: [],
  summary: {},
  raices: { source: '', target: '' },
  seleccion: null,

  on(evento, fn) {
    const oyente = (e) => fn(e.detail);
    bus.addEventListener(evento, oyente);
    return () => bus.removeEventListener(evento, oyente);
  },

  setState(state) {
    if (!state || typeof state !== 'object') return;
    this.state = state;
    bus.dispatchEvent(new CustomEvent('estado', { detail: state }));
  },

  // `origen` tells a fresh table ('escaneo') from a refresh of the same one
  // ('sondeo'), so the table knows whether to keep its scroll and selection.
  setRows(rows, summary, raices, origen = 'sondeo') {
    this.rows = Array.isArray(rows) ? rows : [];
    this.summary = summary && typeof summary === 'object' ? summary : {};
    if (raices && typeof raices === 'object') this.raices = raices;
    bus.dispatchEvent(new CustomEvent('filas', {
      detail: { rows: this.rows, summary: this.summary, raices: this.raices, origen },
    }));
  },

  emitir(evento, detalle) {
    bus.dispatchEvent(new CustomEvent(evento, { detail: detalle }));
  },

  elegir(fila) {
    if (fila === this.seleccion) return;
    this.seleccion = fila;
    bus.dispatchEvent(new CustomEvent('seleccion', { detail: fila }));
  },
};

// A row's identity across refreshes of the rows: its two paths.
export function identidad(r) {
  return r ? `${r.source ?? ''}|${r.target ?? ''}` : '';
}

// Reads the page variables that the server put into the template.
export function leerDatosPagina() {
  const el = document.getElementById('datos-pagina');
  let datos = {};
  try {
    datos = JSON.parse(el ? el.textContent : '{}') || {};
  } catch (e) {
    // A page served without rendering (or broken) still starts with the defaults;
    // the failure itself reaches the log through the global error handler.
    setTimeout(() => { throw new Error('datos de la página ilegibles: ' + e.message); });
  }
  for (const k of Object.keys(store.pagina)) {
    if (k in datos) store.pagina[k] = datos[k];
  }
  store.setState(datos.state || {});
}
