// Failures in the player's words.

import { el } from './dom.js';

// Failures reach the page as the system, the routing core or the network put them, often in
// English and with paths. Each kind maps to one Russian sentence with its cause and the player's
// next step; the original stays behind "Подробнее" (and in the support report's log).
const REPORT_STEP = 'если повторится — сохраните отчёт в настройках и отправьте его администрации.';
// The first kind that matches decides.
const ERROR_KINDS = [
  [/администратора отменён|elevation.*(cancel|denied)|operation was canceled/i,
    'Windows не получил разрешения. Нажмите «Играть» ещё раз и ответьте «Да» — без разрешения маршрут не включить.'],
  [/ошибка конфигурации маршрута/i, 'Маршрут собран с ошибкой. Выберите другой маршрут; ' + REPORT_STEP],
  [/ядро маршрута завершилось без отчёта/i, 'Ядро маршрута остановилось. Нажмите «Сменить маршрут» или «Играть» ещё раз.'],
  [/ядро не ответило|ядро не запустилось/i, 'Ядро маршрута не ответило вовремя. Нажмите «Играть» ещё раз; ' + REPORT_STEP],
  [/exit status|FATAL|start service|ядро завершилось|процесс ядра завершился|cannot create a file/i,
    'Ядро маршрута не запустилось. Закройте другие VPN-программы и нажмите «Играть» ещё раз; ' + REPORT_STEP],
  [/redm[^\\/]*\.exe.*(permission denied|access is denied|отказано в доступе)/i,
    'Windows не даёт запустить RedM. Проверьте, не заблокировал ли его антивирус, и укажите путь к RedM.exe заново.'],
  [/permission denied|access is denied|отказано в доступе/i,
    'Нет доступа к нужному файлу. Закройте программы, которые могут его держать, и попробуйте ещё раз.'],
  [/no such host|could not resolve|resolve host|name resolution|getaddrinfo|имя не найдено/i,
    'Не удалось найти адрес в сети. Проверьте подключение к интернету и попробуйте ещё раз.'],
  [/redm[^\\/]*\.exe.*(no such file|not found|cannot find)/i,
    'RedM.exe не найден по сохранённому пути. Укажите путь к RedM заново.'],
  [/no such file or directory|cannot find the (file|path)/i, 'Нужный файл не найден. Переустановите лаунчер; ' + REPORT_STEP],
  [/timed? ?out|timeout|deadline exceeded/i, 'Сервер не ответил вовремя. Проверьте интернет и попробуйте ещё раз.'],
  [/connection refused|econnrefused/i, 'Сервер отказал в соединении. Попробуйте позже или выберите другой маршрут.'],
  [/connection reset|econnreset|broken pipe/i, 'Соединение оборвалось — возможно, его блокирует провайдер. Попробуйте другой маршрут.'],
  [/certificate|x509|handshake/i, 'Защищённое соединение не удалось. Проверьте дату и время на компьютере и попробуйте ещё раз.'],
  [/^HTTP (\d{3})$/, (m) => 'Сервер ответил ошибкой ' + m[1] + '. Попробуйте ещё раз позже.'],
];
const UNKNOWN_ERROR = 'Что-то пошло не так. Попробуйте ещё раз; ' + REPORT_STEP;

// A text that no player should be shown as it is: no Russian in it, a file path at its start, or
// a program's own English after a colon.
function looksRaw(text) {
  return !/[а-яё]/i.test(text) || /^([a-z]:[\\/]|\/)/i.test(text) || /exit status|:\s+[a-z]{4,}/i.test(text);
}

// The player's sentence for a failure text, and the original when they differ.
export function explain(raw) {
  const text = String(raw || '').trim();
  if (!text) return { text: '', raw: '' };
  for (const [re, say] of ERROR_KINDS) {
    const m = re.exec(text);
    if (m) return { text: typeof say === 'function' ? say(m) : say, raw: text };
  }
  if (looksRaw(text)) return { text: UNKNOWN_ERROR, raw: text };
  // the launcher's own texts are meant for the player; a sentence starts with a capital
  return { text: text[0].toUpperCase() + text.slice(1), raw: '' };
}

// "Подробнее": the original failure text, opened on demand; a disclosure the keyboard reaches.
export function detailsOf(raw) {
  const d = el('details', 'more');
  d.append(el('summary', null, 'Подробнее'), el('div', 'more-raw', raw));
  return d;
}

// Fills box with the explained failure: its sentence, then its details when there are any.
export function showError(box, raw) {
  const text = String(raw || '');
  if (box.dataset.raw === text && box.childNodes.length) return; // unchanged: an opened "Подробнее" stays open
  box.dataset.raw = text;
  const e = explain(text);
  box.replaceChildren(e.text);
  if (e.raw) box.append(detailsOf(e.raw));
}

export function clearError(box) {
  delete box.dataset.raw;
  box.replaceChildren();
}
