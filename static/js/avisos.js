// The notice strip at the top of the page. Three kinds: 'info' (goes away by
// itself), 'aviso' (something the user must know; stays) and 'error' (a
// failure; stays). Every notice can be closed with its button or Escape.

const DURACION_INFO_MS = 8000;
const MAXIMO = 5;

function zona() {
  return document.getElementById('avisos');
}

export function mostrar(texto, tipo = 'info') {
  const z = zona();
  if (!z || !texto) return null;
  // The same text twice in a row only refreshes the first one.
  for (const previo of z.children) {
    if (previo.dataset.texto === texto && previo.dataset.tipo === tipo) {
      z.appendChild(previo);
      return previo;
    }
  }
  const el = document.createElement('div');
  el.className = `aviso aviso-${tipo}`;
  el.dataset.tipo = tipo;
  el.dataset.texto = texto;
  el.setAttribute('role', tipo === 'error' ? 'alert' : 'status');

  const txt = document.createElement('span');
  txt.className = 'aviso-texto';
  txt.textContent = texto;

  const cerrar = document.createElement('button');
  cerrar.type = 'button';
  cerrar.className = 'aviso-cerrar';
  cerrar.title = 'Cerrar aviso';
  cerrar.setAttribute('aria-label', 'Cerrar aviso');
  cerrar.textContent = '×';
  cerrar.addEventListener('click', () => el.remove());
  el.addEventListener('keydown', (e) => { if (e.key === 'Escape') el.remove(); });

  el.append(txt, cerrar);
  z.appendChild(el);
  while (z.children.length > MAXIMO) z.firstElementChild.remove();
  if (tipo === 'info') setTimeout(() => el.remove(), DURACION_INFO_MS);
  return el;
}

// Removes the notices of one kind (for example the 'aviso' of a previous scan).
export function limpiar(tipo) {
  const z = zona();
  if (!z) return;
  for (const el of [...z.children]) {
    if (!tipo || el.dataset.tipo === tipo) el.remove();
  }
}
