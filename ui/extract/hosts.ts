// Geocoding service origins, fixed at build time. Builds and tests may point
// them at other hosts (for example loopback stand-ins) through VITE_* variables.

function configured(value: unknown, fallback: string): string {
  return (typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback).replace(/\/+$/, '');
}

/** OpenStreetMap Nominatim (reverse geocoding). */
export const NOMINATIM_ORIGIN: string = configured(import.meta.env.VITE_NOMINATIM_ORIGIN, 'https://nominatim.openstreetmap.org');

/** Chinese-language Wikipedia (geosearch for landmarks). */
export const WIKIPEDIA_ZH_ORIGIN: string = configured(import.meta.env.VITE_WIKIPEDIA_ZH_ORIGIN, 'https://zh.wikipedia.org');

/** AMap (Gaode) web-service API. */
export const AMAP_ORIGIN: string = configured(import.meta.env.VITE_AMAP_ORIGIN, 'https://restapi.amap.com');
