// Browser tests: Debian's Chromium drives the page against the real server
// (build/sonderal) with a throw-away HOME and a generated delivery.
// Prints one line per check and, last, "e2e: <N> passed, <M> failed".

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { pruebasLoudness } from './loudness.mjs';

const AQUI = path.dirname(fileURLToPath(import.meta.url));
const RAIZ = path.resolve(AQUI, '../..');
const BINARIO = process.env.SONDERAL_BIN || path.join(RAIZ, 'build/sonderal');
const ARTEFACTOS = path.join(AQUI, 'artifacts');
const CHROMIUM = '/usr/bin/chromium';

let pasaron = 0;
let fallaron = 0;

async function prueba(nombre, fn) {
  try {
    await fn();
    pasaron++;
    console.log(`ok - ${nombre}`);
  } catch (e) {
    fallaron++;
    const msg = String((e && e.stack) || e).split('\n').slice(0, 6).join('\n    ');
    console.log(`FALLO - ${nombre}\n    ${msg}`);
  }
}

function igual(real, esperado, que) {
  const a = JSON.stringify(real);
  const b = JSON.stringify(esperado);
  if (a !== b) throw new Error(`${que}: esperaba ${b}, vino ${a}`);
}

function cierto(cond, que) {
  if (!cond) throw new Error(que);
}

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

async function esperarQue(cond, que, ms = 10000) {
  const fin = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > fin) throw new Error(`no pasó a tiempo: ${que}`);
    await dormir(50);
  }
}

function puertoLibre() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the server ----

async function arrancarServidor(home, puerto) {
  const salida = fs.openSync(path.join(home, 'servidor.log'), 'w');
  const hijo = spawn(BINARIO, ['--serve'], {
    env: { ...process.env, PORT: String(puerto), HOME: home },
    stdio: ['ignore', salida, salida],
  });
  fs.closeSync(salida);
  let salio = null;
  hijo.once('exit', (code, signal) => { salio = { code, signal }; });
  const base = `http://127.0.0.1:${puerto}`;
  const fin = Date.now() + 20000;
  for (;;) {
    if (salio) throw new Error(`el servidor terminó al arrancar (${JSON.stringify(salio)})`);
    try {
      const r = await fetch(`${base}/api/ping`);
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > fin) throw new Error('el servidor no contestó el ping');
    await dormir(100);
  }
  return { hijo, base, salio: () => salio };
}

async function pararServidor(srv) {
  if (!srv || srv.salio()) return;
  const termino = new Promise((r) => srv.hijo.once('exit', r));
  process.kill(srv.hijo.pid, 'SIGTERM');
  const t = setTimeout(() => { if (!srv.salio()) process.kill(srv.hijo.pid, 'SIGKILL'); }, 3000);
  await termino;
  clearTimeout(t);
}

// ---- reading the page ----

// The rows drawn in the table, in view order, as {columna: texto}.
function filasDibujadas(page) {
  return page.$$eval('#tabla-alto .fila:not([hidden])', (els) => els
    .map((el) => {
      const f = { pos: Number(el.dataset.pos), elegida: el.classList.contains('elegida') };
      for (const c of el.children) {
        const col = [...c.classList].find((k) => k.startsWith('c-')).slice(2);
        f[col] = c.textContent;
      }
      return f;
    })
    .sort((a, b) => a.pos - b.pos));
}

async function contadores(page) {
  return page.$$eval('#contadores .contador', (bs) =>
    Object.fromEntries(bs.map((b) => [b.dataset.filtro, b.querySelector('.n').textContent])));
}

async function esperarFilas(page, n) {
  await esperarQue(async () => (await filasDibujadas(page)).length === n, `${n} filas en la tabla`);
}

const nombres = (filas) => filas.map((f) => (f.source_name !== '—' ? f.source_name : f.target_name));

async function leerLog(home) {
  try {
    return fs.readFileSync(path.join(home, 'Library/Logs/SONDERAL.log'), 'utf8');
  } catch {
    return '';
  }
}

// ---- the checks ----

async function pruebas(page, ctx) {
  const { home, entrega, esperado } = ctx;
  const original = path.join(entrega, 'original');
  const localizado = path.join(entrega, 'localizado');

  await prueba('la página arranca con los ajustes por defecto y la tabla vacía', async () => {
    await page.goto(ctx.base + '/');
    igual(await page.inputValue('#f-sub'), 'las', 'sub-extensión');
    igual(await page.inputValue('#f-warn'), '5', 'aviso desde');
    igual(await page.inputValue('#f-fail'), '10', 'falla desde');
    igual(await page.inputValue('#f-modo'), 'cotejo', 'modo');
    igual(await page.isChecked('#f-recursive'), true, 'subcarpetas');
    await esperarQue(() => page.isVisible('#tabla-vacia'), 'aviso de tabla vacía');
    cierto((await page.textContent('#tabla-vacia')).includes('Analizar'), 'la tabla vacía dice qué hacer');
  });

  await prueba('Analizar empareja las carpetas: contadores y filas', async () => {
    await page.fill('#f-source', original);
    await page.fill('#f-target', localizado);
    await page.click('#b-analizar');
    await esperarFilas(page, esperado.total);
    const c = await contadores(page);
    for (const [k, v] of Object.entries(esperado)) igual(c[k], String(v), `contador ${k}`);
    cierto(/11 filas en \d+ ms/.test(await page.textContent('#resultado-escaneo')), 'línea de resultado');
    await page.screenshot({ path: path.join(ARTEFACTOS, 'tabla.png') });
  });

  await prueba('cada fila muestra estado, duraciones, diferencia y observaciones', async () => {
    const filas = await filasDibujadas(page);
    const por = Object.fromEntries(filas.map((f) => [nombres([f])[0], f]));
    const casos = [
      // name, column, expected text (exact unless `contiene`)
      ['linea_001.wav', 'status', 'OK'],
      ['linea_002.wav', 'source_dur', '1.12'], // 1.125 s, ties to even
      ['linea_002.wav', 'diff_pct', '+0.0'],
      ['linea_003.wav', 'target_name', '—'],
      ['linea_003.wav', 'status', 'FALLA'],
      ['linea_003.wav', 'name_status', 'FALLA'],
      ['linea_003.wav', 'diff_pct', ''],
      ['linea_003.wav', 'issues', 'sin localizado · ¿será linea_030.las.wav?'],
      ['linea_005.wav', 'status', 'AVISO'],
      ['linea_005.wav', 'issues', 'sample rate 48000 vs 44100'],
      ['linea_006.wav', 'diff_pct', '+6.0'],
      ['linea_006.wav', 'dur_status', 'AVISO'],
      ['linea_007.wav', 'diff_pct', '+12.0'],
      ['linea_007.wav', 'target_dur', '1.96'],
      ['linea_007.wav', 'dur_status', 'FALLA'],
      ['linea_007.wav', 'status', 'FALLA'],
      ['linea_008.wav', 'diff_pct', '-3.0'],
      ['linea_008.wav', 'status', 'OK'],
      ['linea_009.wav', 'target_name', 'linea_009.wav'],
      ['linea_009.wav', 'name_status', 'FALLA'],
      ['linea_009.wav', 'issues', 'falta la sub-extensión .las'],
      ['linea_030.las.wav', 'source_name', '—'],
      ['linea_030.las.wav', 'status', 'FALLA'],
      ['linea_030.las.wav', 'issues', 'sin original · ¿será linea_003.wav?'],
    ];
    const malos = [];
    for (const [nombre, col, texto] of casos) {
      const real = por[nombre] ? por[nombre][col] : '(sin fila)';
      if (real !== texto) malos.push(`${nombre} ${col}: esperaba ${JSON.stringify(texto)}, vino ${JSON.stringify(real)}`);
    }
    cierto(malos.length === 0, malos.join('\n'));
    // The status colour travels with the row.
    cierto(await page.$eval('#tabla-alto .fila.e-fail .pastilla.p-fail', () => true), 'pastilla roja en una fila con falla');
  });

  await prueba('los contadores filtran por estado', async () => {
    const casos = [
      ['warn', ['linea_005.wav', 'linea_006.wav']],
      ['fail', ['linea_003.wav', 'linea_007.wav', 'linea_009.wav', 'linea_030.las.wav']],
      ['missing_target', ['linea_003.wav']],
      ['orphan_target', ['linea_030.las.wav']],
      ['name_fail', ['linea_003.wav', 'linea_009.wav', 'linea_030.las.wav']],
      ['dur_fail', ['linea_007.wav']],
    ];
    for (const [filtro, quienes] of casos) {
      await page.click(`.contador[data-filtro=${filtro}]`);
      await esperarFilas(page, quienes.length);
      igual(nombres(await filasDibujadas(page)), quienes, `filtro ${filtro}`);
      igual(await page.getAttribute(`.contador[data-filtro=${filtro}]`, 'aria-pressed'), 'true', `${filtro} marcado`);
    }
    await page.click('.contador[data-filtro=dur_fail]'); // a second click lets go
    await esperarFilas(page, esperado.total);
    igual(await page.getAttribute('.contador[data-filtro=total]', 'aria-pressed'), 'true', 'vuelve a Total');
  });

  await prueba('el buscador filtra por texto, sin acentos, y Escape lo limpia', async () => {
    await page.click('body');
    await page.keyboard.press('/');
    igual(await page.evaluate(() => document.activeElement.id), 'buscar', '"/" lleva al buscador');
    const casos = [
      ['sub-ext', ['linea_009.wav']],
      ['sera', ['linea_003.wav', 'linea_030.las.wav']],
      ['SAMPLE 44100', ['linea_005.wav']],
      ['nada-parecido', []],
    ];
    for (const [texto, quienes] of casos) {
      await page.fill('#buscar', texto);
      await esperarFilas(page, quienes.length);
      igual(nombres(await filasDibujadas(page)), quienes, `búsqueda ${texto}`);
    }
    cierto(await page.isVisible('#tabla-vacia'), 'sin coincidencias lo dice');
    // Text and status filters add up.
    await page.fill('#buscar', 'linea_00');
    await page.click('.contador[data-filtro=warn]');
    await esperarFilas(page, 2);
    await page.click('.contador[data-filtro=warn]');
    await page.focus('#buscar');
    await page.keyboard.press('Escape');
    await esperarFilas(page, esperado.total);
    igual(await page.inputValue('#buscar'), '', 'buscador vacío');
  });

  await prueba('los encabezados ordenan: ascendente, descendente y vuelta al orden original', async () => {
    const dif = '#tabla-cabeza button[data-col=diff_pct]';
    await page.click(dif);
    let n = nombres(await filasDibujadas(page));
    igual(n[0], 'linea_008.wav', 'la diferencia más baja primero');
    igual(n.slice(-2).sort(), ['linea_003.wav', 'linea_030.las.wav'], 'sin diferencia al final');
    igual(await page.getAttribute('[role=columnheader]:has(button[data-col=diff_pct])', 'aria-sort'), 'ascending', 'aria-sort');
    await page.click(dif);
    n = nombres(await filasDibujadas(page));
    igual(n[0], 'linea_007.wav', 'la diferencia más alta primero');
    igual(n.slice(-2).sort(), ['linea_003.wav', 'linea_030.las.wav'], 'sin diferencia sigue al final');
    await page.click(dif);
    n = nombres(await filasDibujadas(page));
    igual(n[0], 'linea_001.wav', 'orden del servidor');
    await page.click('#tabla-cabeza button[data-col=status]');
    const estados = (await filasDibujadas(page)).map((f) => f.status);
    igual(estados, [...estados].sort((a, b) => ['FALLA', 'AVISO', 'OK'].indexOf(a) - ['FALLA', 'AVISO', 'OK'].indexOf(b)), 'estado: lo peor primero');
    await page.click('#tabla-cabeza button[data-col=source_name]');
    n = nombres(await filasDibujadas(page));
    igual(n[0], 'linea_001.wav', 'por nombre del original');
    igual(n[n.length - 1], 'linea_030.las.wav', 'sin original al final');
  });

  await prueba('el teclado recorre la tabla', async () => {
    await page.focus('#tabla-cuerpo');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    let elegidas = (await filasDibujadas(page)).filter((f) => f.elegida);
    igual(elegidas.map((f) => f.pos), [1], 'flecha abajo elige la segunda');
    await page.keyboard.press('End');
    elegidas = (await filasDibujadas(page)).filter((f) => f.elegida);
    igual(elegidas.map((f) => f.pos), [esperado.total - 1], 'Fin elige la última');
  });

  await prueba('al recargar vuelven los ajustes guardados y la última tabla', async () => {
    await page.reload();
    await esperarFilas(page, esperado.total);
    igual(await page.inputValue('#f-source'), original, 'carpeta original');
    igual(await page.inputValue('#f-target'), localizado, 'carpeta localizada');
    igual((await contadores(page)).fail, String(esperado.fail), 'contador de fallas');
  });

  await prueba('la regla de nombres viaja al servidor y cambia el emparejado', async () => {
    // A replacement 030 → 003 makes the lone take linea_030 the partner of linea_003.
    await page.click('#estructura summary');
    await page.click('#b-agregar-reemplazo');
    await page.fill('#lista-reemplazar .item-reemplazo:last-child .de', '030');
    await page.fill('#lista-reemplazar .item-reemplazo:last-child .a', '003');
    await page.click('#b-analizar');
    await esperarFilas(page, esperado.total - 1);
    const c = await contadores(page);
    igual([c.missing_target, c.orphan_target], ['0', '0'], 'ya no hay solos');
    const st = JSON.parse(fs.readFileSync(path.join(home, '.sonderal/state.json'), 'utf8'));
    igual(st.naming.reemplazar, [{ de: '030', a: '003', regex: false }], 'regla guardada');
    // Back to the plain rule.
    await page.click('#lista-reemplazar .item-reemplazo:last-child .boton-borrar');
    await page.click('#b-analizar');
    await esperarFilas(page, esperado.total);
  });

  await prueba('mientras analiza se ve el progreso con la fase y la cuenta', async () => {
    let soltar;
    const retenido = new Promise((r) => { soltar = r; });
    await page.route('**/api/progreso', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ fase: 'leyendo los audios originales', hecho: 3, total: 10 }),
    }));
    await page.route('**/api/scan', async (route) => { await retenido; await route.continue(); });
    await page.click('#b-analizar');
    try {
      await page.waitForSelector('#progreso:not([hidden])', { timeout: 5000 });
      await esperarQue(async () => (await page.textContent('#progreso-cuenta')) === '3 / 10', 'cuenta 3 / 10');
      igual(await page.textContent('#progreso-fase'), 'leyendo los audios originales', 'fase');
      igual(await page.isDisabled('#b-analizar'), true, 'botón desactivado mientras corre');
    } finally {
      soltar();
    }
    await page.waitForSelector('#progreso', { state: 'hidden', timeout: 10000 });
    await page.unroute('**/api/progreso');
    await page.unroute('**/api/scan');
    igual(await page.isDisabled('#b-analizar'), false, 'botón activo al terminar');
  });

  await prueba('un análisis ocupado se avisa como aviso, no como error', async () => {
    const texto = 'ya hay un análisis en curso — esperá a que termine';
    await page.route('**/api/scan', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ ocupado: true, aviso: texto }),
    }));
    await page.click('#b-analizar');
    await page.waitForSelector('.aviso-aviso');
    igual(await page.textContent('.aviso-aviso .aviso-texto'), texto, 'texto del aviso');
    igual(await page.$$eval('.aviso-error', (e) => e.length), 0, 'sin errores');
    await page.unroute('**/api/scan');
    await esperarFilas(page, esperado.total);
    await page.click('.aviso-aviso .aviso-cerrar');
  });

  await prueba('un emparejado rechazado muestra el aviso del servidor y deja la tabla', async () => {
    await page.fill('#f-target', '');
    await page.fill('#f-sub', '');
    await page.click('#b-analizar');
    await page.waitForSelector('.aviso-aviso');
    const t = await page.textContent('.aviso-aviso .aviso-texto');
    cierto(t.startsWith('Original y Localizado apuntan a la misma carpeta'), `aviso: ${t}`);
    igual(await page.$$eval('.aviso-error', (e) => e.length), 0, 'sin errores');
    igual((await contadores(page)).total, String(esperado.total), 'la tabla sigue');
    await esperarFilas(page, esperado.total);
    // Put the folders back for what follows.
    await page.fill('#f-target', localizado);
    await page.fill('#f-sub', 'las');
    await page.click('#b-analizar');
    await page.waitForSelector('.aviso-aviso', { state: 'detached' });
    await esperarFilas(page, esperado.total);
  });

  await prueba('las fallas se muestran y llegan al registro del programa', async () => {
    await page.route('**/api/scan', (route) => route.fulfill({
      status: 500,
      contentType: 'application/json',
      body: JSON.stringify({ error: 'RuntimeError: falla de prueba', donde: '/api/scan', detalle: 'traza de prueba' }),
    }));
    await page.click('#b-analizar');
    await page.waitForSelector('.aviso-error');
    igual(await page.textContent('.aviso-error .aviso-texto'), 'Falló /api/scan: RuntimeError: falla de prueba', 'aviso de error');
    igual(await page.textContent('#resultado-escaneo'), 'El análisis falló.', 'resultado');
    await page.unroute('**/api/scan');
    await esperarFilas(page, esperado.total);
    await page.evaluate(() => setTimeout(() => { throw new Error('error de prueba en la pantalla'); }));
    await esperarQue(async () => {
      const log = await leerLog(home);
      return log.includes('PANTALLA: HTTP 500 en POST /api/scan: RuntimeError: falla de prueba')
        && log.includes('error de prueba en la pantalla');
    }, 'las dos fallas en SONDERAL.log');
    for (const el of await page.$$('.aviso-cerrar')) await el.click();
  });

  await prueba('20.000 filas: solo se dibujan las visibles y todo sigue funcionando', async () => {
    const N = 20000;
    const filas = [];
    for (let i = 0; i < N; i++) {
      const k = String(i).padStart(5, '0');
      const st = i % 10 === 0 ? 'fail' : i % 7 === 0 ? 'warn' : 'ok';
      filas.push({
        source: `escena/t_${k}.wav`, target: `escena/t_${k}.las.wav`,
        source_name: `t_${k}.wav`, target_name: `t_${k}.las.wav`,
        source_dur: 1 + (i % 50) / 10, target_dur: 1 + (i % 50) / 10, diff_pct: (i % 21) - 10,
        status: st, name_status: 'ok', dur_status: st, issues: st === 'ok' ? [] : [`nota ${k}`],
        key: `t_${k}`, misma_carpeta: false,
      });
    }
    const summary = { total: N, ok: filas.filter((f) => f.status === 'ok').length,
      warn: filas.filter((f) => f.status === 'warn').length, fail: filas.filter((f) => f.status === 'fail').length,
      missing_target: 0, orphan_target: 0, name_fail: 0, dur_fail: 0 };
    await page.route('**/api/rows', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ rows: filas, summary, raices: {} }),
    }));
    await page.reload();
    try {
      await esperarQue(async () => (await page.textContent('#cuenta-vista')) === '20.000 filas', 'cuenta 20.000');
      igual((await contadores(page)).total, '20.000', 'contador total con miles');
      const enDom = await page.$$eval('#tabla-alto .fila', (e) => e.length);
      cierto(enDom > 10 && enDom < 120, `filas en el DOM: ${enDom}`);
      // Jump to the end: the last row is drawn where it belongs.
      await page.$eval('#tabla-cuerpo', (c) => { c.scrollTop = c.scrollHeight; });
      await esperarQue(async () => nombres(await filasDibujadas(page)).includes('t_19999.wav'), 'última fila dibujada');
      igual(await page.$$eval('#tabla-alto .fila', (e) => e.length), enDom, 'el DOM no crece al desplazarse');
      // Filter and sort in memory.
      await page.click('.contador[data-filtro=fail]');
      await esperarQue(async () => (await page.textContent('#cuenta-vista')) === '2.000 de 20.000 filas', 'filtro de fallas');
      await page.click('#tabla-cabeza button[data-col=source_name]');
      await page.click('#tabla-cabeza button[data-col=source_name]');
      igual(nombres(await filasDibujadas(page))[0], 't_19990.wav', 'orden descendente por nombre');
      await page.fill('#buscar', 'nota 1234');
      await esperarQue(async () => (await page.textContent('#cuenta-vista')) === '1 de 20.000 filas', 'búsqueda en 20.000');
      igual(nombres(await filasDibujadas(page)), ['t_12340.wav'], 'la fila buscada');
    } finally {
      await page.unroute('**/api/rows');
    }
  });

  await pruebasLoudness(page, { ...ctx, artefactos: ARTEFACTOS },
    { prueba, igual, cierto, esperarQue, filasDibujadas, esperarFilas, nombres });

  await prueba('la pantalla no tuvo errores inesperados', async () => {
    const inesperados = ctx.erroresPagina.filter((m) => !m.includes('error de prueba en la pantalla'));
    igual(inesperados, [], 'errores de la página');
  });
}

// ---- main ----

async function main() {
  fs.mkdirSync(ARTEFACTOS, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sonderal-e2e-'));
  const home = path.join(tmp, 'home');
  const entrega = path.join(tmp, 'entrega');
  const perfil = path.join(tmp, 'chromium');
  fs.mkdirSync(home);
  let srv = null;
  let navegador = null;
  try {
    const esperado = JSON.parse(execFileSync('/usr/bin/python3',
      [path.join(RAIZ, 'tests/fixtures/make_delivery.py'), entrega], { encoding: 'utf8' }));
    if (!fs.existsSync(BINARIO)) throw new Error(`falta ${BINARIO}: corré make build`);
    srv = await arrancarServidor(home, await puertoLibre());
    navegador = await chromium.launchPersistentContext(perfil, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1440, height: 900 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--autoplay-policy=no-user-gesture-required'],
    });
    const page = navegador.pages()[0] || await navegador.newPage();
    page.setDefaultTimeout(10000);
    const erroresPagina = [];
    page.on('pageerror', (e) => erroresPagina.push(e.message));
    await pruebas(page, { base: srv.base, home, entrega, esperado, erroresPagina });
  } catch (e) {
    fallaron++;
    console.log(`FALLO - preparación\n    ${String((e && e.stack) || e).split('\n').slice(0, 6).join('\n    ')}`);
  } finally {
    if (navegador) await navegador.close().catch(() => {});
    await pararServidor(srv).catch(() => {});
    if (fallaron && fs.existsSync(path.join(home, 'servidor.log'))) {
      fs.copyFileSync(path.join(home, 'servidor.log'), path.join(ARTEFACTOS, 'servidor.log'));
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`e2e: ${pasaron} passed, ${fallaron} failed`);
  process.exitCode = fallaron ? 1 : 0;
}

await main();
