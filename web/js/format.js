// How numbers, dates and labels read on screen: in the reader's own region, so that 1,416 reads
// 1.416 in Germany and 1 416 in France, sizes included.
const BYTE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];
const LOCALES = globalThis.navigator?.languages?.length ? [...navigator.languages] : undefined;
const numberFormat = new Intl.NumberFormat(LOCALES);
const byteFormats = [0, 1].map(
    (digits) => new Intl.NumberFormat(
        LOCALES, {minimumFractionDigits: digits, maximumFractionDigits: digits}));
const percentFormat = new Intl.NumberFormat(LOCALES, {style: 'percent'});

export function formatBytes(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${byteFormats[digits].format(value)} ${BYTE_UNITS[unit]}`;
}

const dateFormat = new Intl.DateTimeFormat(LOCALES, {dateStyle: 'medium', timeStyle: 'short'});

export function formatDate(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return 'Unknown date';
  return dateFormat.format(new Date(ms));
}

export function formatDuration(ms) {
  const seconds = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  const minutes = Math.floor(seconds / 60);
  const rest = String(seconds % 60).padStart(2, '0');
  if (minutes < 60) return `${minutes}:${rest}`;
  return `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, '0')}:${rest}`;
}

export function formatCount(n) {
  return numberFormat.format(n);
}

// fraction: 0 to 1, shown as a whole percent ("42 %" where the region writes it so).
export function formatPercent(fraction) {
  return percentFormat.format(
      Math.floor(Math.min(Math.max(Number(fraction) || 0, 0), 1) * 100) / 100);
}

export function plural(n, one, many) {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

// "WhatsApp/" reads as "WhatsApp".
export function labelName(label) {
  return String(label || 'Other').replace(/\/$/, '');
}
