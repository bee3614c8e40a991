// Browser checks of the loudness panel (spec picker, the job with its
// progress and cancel) and of the row detail (waveforms, levels, players).
// run.mjs calls them with its page, its context and its helpers.

import fs from 'node:fs';
import path from 'node:path';

const LABELS = [
  'sin specs (sólo mudos y muy bajos)',
  'post house · medio −18 a −12 dB, picos −6 a −3 dBFS (estimado)',
  'post house · el mismo rango, exigido al dB',
  'post house + loudness · lo anterior y −23 LUFS ±2 (estimado)',
  'EBU R128 · −23 LUFS ±1, true peak ≤ −1',
  'ATSC A/85 · −24 LKFS ±2, true peak ≤ −2',
  'streaming · −27 LKFS diálogo, true peak ≤ −2',
  'web / plataformas · −16 LUFS ±1, true peak ≤ −1',
  'videojuego · −23 LUFS ±2, true peak ≤ −3',
];
const SIN_SPECS = 'sin specs: sólo se marcan mudos y muy bajos';
const R128 = 'integrado entre -24.0 y -22.0 LUFS · true peak ≤ -1.0 dBTP · rango ≤ 20.0 LU';

export async function pruebasLoudness(page, ctx, h) {
  const { prueba, igual, cierto, esperarQue, filasDibujadas, esperarFilas, nombres } = h;
  const { home, entrega, esperado } = ctx;
  const texto = (sel) => page.textContent(sel);
  const esperarTexto = (sel, t) => esperarQue(async () => (await texto(sel)) === t, `${sel} dice ${JSON.stringify(t)}`);

  // The number of painted pixels of a canvas.
  const pintados = (sel) => page.$eval(sel, (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });

  async function elegirFila(nombre) {
    const filas = await filasDibujadas(page);
    const f = filas.find((x) => nombres([x])[0] === nombre);
    cierto(f, `fila ${nombre} a la vista`);
    await page.click(`#tabla-alto .fila[data-pos="${f.pos}"] .c-source_name`);
  }

  await prueba('el selector de specs trae los presets y describe la elegida', async () => {
    await page.reload();
    await esperarFilas(page, esperado.total);
    const opciones = await page.$$eval('#f-spec option', (os) => os.map((o) => [o.value, o.textContent]));
    igual(opciones.map((o) => o[1]), LABELS, 'etiquetas de los presets');
    igual(opciones[4][0], 'r128', 'clave de r128');
    await esperarTexto('#spec-texto', SIN_SPECS);
    await page.selectOption('#f-spec', 'r128');
    await esperarTexto('#spec-texto', R128);

    // Own specs: the editor, its checks and the estimated margin.
    await page.check('#f-spec-propias');
    cierto(await page.isVisible('#spec-editor'), 'editor visible');
    igual(await page.isDisabled('#f-spec'), true, 'preset desactivado');
    await esperarTexto('#spec-texto', SIN_SPECS); // no check yet: no spec
    const lufs = '.spec-metrica[data-metrica=lufs]';
    await page.check(`${lufs} .usar`);
    await page.fill(`${lufs} .min`, '-20');
    await page.fill(`${lufs} .max`, '-10');
    await esperarTexto('#spec-texto', 'integrado entre -20.0 y -10.0 LUFS');
    await page.check('.spec-metrica[data-metrica=true] .usar');
    await page.fill('.spec-metrica[data-metrica=true] .max', '-1.25');
    await page.fill('#f-spec-lra', '15');
    await page.check('#f-spec-estimada');
    await page.fill('#f-spec-margen', '2');
    await esperarTexto('#spec-texto', 'integrado entre -20.0 y -10.0 LUFS · true peak ≤ -1.2 dBTP · rango ≤ 15.0 LU'
      + ' — estimado: hasta 2.0 dB afuera es aviso, no error');
    await page.uncheck('#f-spec-propias');
    await esperarTexto('#spec-texto', R128);
    cierto(!(await page.isVisible('#spec-editor')), 'editor escondido');
  });

  await prueba('elegir una fila muestra las dos formas de onda, los niveles y los reproductores', async () => {
    await elegirFila('linea_001.wav');
    await page.waitForSelector('#panel-detalle:not([hidden])');
    igual(await texto('#detalle-titulo'), 'linea_001.wav', 'título');
    await page.waitForSelector('#detalle-src canvas[data-puntos]');
    await page.waitForSelector('#detalle-tgt canvas[data-puntos]');
    cierto(await pintados('#detalle-src canvas') > 500, 'onda del original dibujada');
    cierto(await pintados('#detalle-tgt canvas') > 500, 'onda del localizado dibujada');
    const niveles = await page.$$eval('#detalle-src .niveles dt, #detalle-src .niveles dd', (e) => e.map((x) => x.textContent));
    const valor = (k) => niveles[niveles.indexOf(k) + 1];
    cierto(/^-12\.\d\d dBFS$/.test(valor('Pico')), `pico: ${valor('Pico')}`);
    igual(valor('Duración'), '1.000 s', 'duración');
    igual(valor('Clipeo'), 'ninguno', 'clipeo');
    cierto(/^-1\d\.\d\d dB$/.test(valor('Nivel activo')), `nivel activo: ${valor('Nivel activo')}`);

    const original = path.join(entrega, 'original', 'linea_001.wav');
    igual(await page.getAttribute('#detalle-src audio', 'src'), `/api/audio?path=${encodeURIComponent(original)}`, 'src del original');
    const estado = await page.$eval('#detalle-tgt audio', (a) => new Promise((resolve) => {
      const t = setTimeout(() => resolve(`sin reproducir (error ${a.error && a.error.code})`), 8000);
      a.addEventListener('playing', () => { clearTimeout(t); resolve('playing'); }, { once: true });
      a.play().catch((e) => { clearTimeout(t); resolve(`play() falló: ${e.message}`); });
    }));
    igual(estado, 'playing', 'el localizado suena');
    await page.screenshot({ path: path.join(ctx.artefactos, 'detalle.png') });
    // Starting the other one pauses the first.
    await page.$eval('#detalle-src audio', (a) => a.play());
    await esperarQue(() => page.$eval('#detalle-tgt audio', (a) => a.paused), 'un reproductor a la vez');
    await page.$eval('#detalle-src audio', (a) => a.pause());
  });

  await prueba('una fila sin localizado muestra un solo lado; cerrar y volver a abrir', async () => {
    await elegirFila('linea_003.wav');
    await esperarTexto('#detalle-titulo', 'linea_003.wav');
    await esperarTexto('#detalle-tgt .falta', 'Sin localizado');
    await page.waitForSelector('#detalle-src canvas[data-puntos]');
    igual(await page.$$eval('#panel-detalle canvas', (c) => c.length), 1, 'una sola onda');
    await page.click('#b-detalle-cerrar');
    await page.waitForSelector('#panel-detalle', { state: 'hidden' });
    await elegirFila('linea_003.wav');
    await page.waitForSelector('#panel-detalle:not([hidden])');
    await page.waitForSelector('#detalle-src canvas[data-puntos]');
  });

  await prueba('la medición muestra su progreso y se puede cancelar', async () => {
    const id = 'abc123abc123';
    let cancelado = false;
    const vista = (status, done) => ({
      id, kind: 'loudness', label: 'loudness', status, done, total: 10, error: null, message: '', elapsed: 1.5,
      result: status === 'corriendo' ? null : { medidos: done },
    });
    await page.route('**/api/job/**', (route) => {
      const req = route.request();
      const url = new URL(req.url());
      if (req.method() === 'POST' && url.pathname === '/api/job/loudness') {
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(vista('corriendo', 0)) });
      }
      if (req.method() === 'POST' && url.pathname === `/api/job/${id}/cancel`) {
        cancelado = true;
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(vista('corriendo', 3)) });
      }
      if (url.pathname === `/api/job/${id}`) {
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(vista(cancelado ? 'cancelado' : 'corriendo', 3)) });
      }
      return route.continue();
    });
    try {
      await page.click('#b-loudness');
      await page.waitForSelector('#loudness-progreso:not([hidden])');
      await esperarTexto('#loudness-cuenta', '3 / 10');
      igual(await page.isDisabled('#b-loudness'), true, 'botón desactivado mientras mide');
      await page.click('#b-loudness-cancelar');
      await esperarTexto('#loudness-resultado', 'Cancelado: 3 de 10 archivos medidos.');
      await page.waitForSelector('#loudness-progreso', { state: 'hidden' });
      igual(cancelado, true, 'se pidió la cancelación');
      igual(await page.isDisabled('#b-loudness'), false, 'botón activo al terminar');
    } finally {
      await page.unroute('**/api/job/**');
    }
  });

  await prueba('la spec elegida viaja con Analizar', async () => {
    await page.selectOption('#f-spec', 'atsc');
    await page.click('#b-analizar');
    await esperarQue(async () => /filas en/.test(await texto('#resultado-escaneo')), 'análisis terminado');
    const st = JSON.parse(fs.readFileSync(path.join(home, '.sonderal/state.json'), 'utf8'));
    igual(st.spec, 'atsc', 'spec guardada con el análisis');
    igual(await page.inputValue('#f-spec'), 'atsc', 'el selector sigue en la elegida');
  });

  await prueba('Medir loudness corre el trabajo hasta el final y guarda la spec', async () => {
    await page.selectOption('#f-spec', 'r128');
    await page.click('#b-loudness');
    // Every localized file of the table: all rows but the one without a take.
    const n = esperado.total - esperado.missing_target;
    await esperarQue(async () => /^Loudness medido: \d+ archivos en \d+\.\d s\.$/.test(await texto('#loudness-resultado')),
      'resultado de la medición', 30000);
    cierto((await texto('#loudness-resultado')).startsWith(`Loudness medido: ${n} archivos`), await texto('#loudness-resultado'));
    const st = JSON.parse(fs.readFileSync(path.join(home, '.sonderal/state.json'), 'utf8'));
    igual(st.spec, 'r128', 'spec guardada');
    igual(st.spec_custom.activa, false, 'specs propias guardadas, sin usar');
    // A reload brings the saved choice back.
    await page.reload();
    await esperarFilas(page, esperado.total);
    igual(await page.inputValue('#f-spec'), 'r128', 'preset al recargar');
    await esperarTexto('#spec-texto', R128);
  });
}
