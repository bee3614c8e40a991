// The progress bar shared by the scan and the jobs: a filled share when the
// total is known, an indeterminate stripe otherwise.
import { miles } from './formato.js';

export function pintarBarra(barra, cuenta, hecho, total) {
  if (total > 0) {
    const pct = Math.min(100, Math.max(0, (hecho / total) * 100));
    barra.classList.remove('indeterminada');
    barra.firstElementChild.style.width = `${pct}%`;
    barra.setAttribute('aria-valuenow', String(Math.round(pct)));
    cuenta.textContent = `${miles(hecho)} / ${miles(total)}`;
  } else {
    barra.classList.add('indeterminada');
    barra.firstElementChild.style.width = '';
    barra.removeAttribute('aria-valuenow');
    cuenta.textContent = '';
  }
}
