// Number formatting shared by the panels. Rounding is to the nearest value
// with ties to even, decided on the exact binary value (like "%.2f"), so the
// page shows the same digits as the exports and the messages.

// Exact decimal expansion of |x| (doubles above ~1e-15 fit in 100 digits).
function expansion(x) {
  const s = Math.abs(x).toFixed(100);
  const punto = s.indexOf('.');
  return { entero: s.slice(0, punto), frac: s.slice(punto + 1) };
}

// Adds one unit in the last place of a string of decimal digits.
function sumarUno(digitos) {
  const d = digitos.split('');
  let i = d.length - 1;
  while (i >= 0) {
    if (d[i] === '9') { d[i] = '0'; i--; continue; }
    d[i] = String(Number(d[i]) + 1);
    return d.join('');
  }
  return '1' + d.join('');
}

// "%.<n>f" with an ASCII minus; null/undefined/NaN give "".
export function fijo(x, n) {
  if (x === null || x === undefined || typeof x !== 'number' || Number.isNaN(x)) return '';
  if (!Number.isFinite(x)) return x > 0 ? 'inf' : '-inf';
  const { entero, frac } = expansion(x);
  const resto = frac.slice(n);
  let digitos = entero + frac.slice(0, n);
  const ultimo = digitos.length ? Number(digitos[digitos.length - 1]) : 0;
  const mitad = resto[0] === '5' && /^0*$/.test(resto.slice(1));
  const arriba = resto[0] > '5' || (resto[0] === '5' && !mitad) || (mitad && ultimo % 2 === 1);
  if (arriba) digitos = sumarUno(digitos);
  const cuerpo = n > 0
    ? digitos.slice(0, digitos.length - n) + '.' + digitos.slice(digitos.length - n)
    : digitos;
  const signo = (x < 0 || Object.is(x, -0)) ? '-' : '';
  return signo + cuerpo;
}

// "%+.<n>f": always signed.
export function conSigno(x, n) {
  const s = fijo(x, n);
  if (s === '' || s.startsWith('-')) return s;
  return '+' + s;
}

// A status as the table and the detail show it.
export const TEXTO_ESTADO = { ok: 'OK', warn: 'AVISO', fail: 'FALLA', na: '—' };

// Thousands with "." (as the messages write counts).
export function miles(n) {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}
