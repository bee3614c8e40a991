// Start-up: read the page variables, start every panel, then show the table
// that the server already holds (a reload keeps the last scan in sight).

import { ErrorApi, get, vigilarErrores } from './api.js';
import { iniciarDetalle } from './detalle.js';
import { iniciarEscaneo } from './escaneo.js';
import { iniciarEscritorio } from './escritorio.js';
import { iniciarLoudness } from './loudness.js';
import { leerDatosPagina, store } from './store.js';
import { iniciarTabla } from './tabla.js';

vigilarErrores();
leerDatosPagina();

// Each panel owns its part of the page; new panels join this list.
const PANELES = [iniciarEscaneo, iniciarTabla, iniciarEscritorio, iniciarLoudness, iniciarDetalle];
for (const iniciar of PANELES) iniciar();

get('/api/rows', { avisar: false })
  .then((r) => store.setRows(r.rows, r.summary, r.raices))
  .catch((e) => { if (!(e instanceof ErrorApi)) throw e; });
