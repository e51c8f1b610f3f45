/** A position on the globe, WGS-84 unless said otherwise. */
export interface GpsPoint {
  lat: number;
  lon: number;
}

/** What a file gives to look at: a document's text or a preview image. */
export interface ContentPreview {
  /** Extracted text; "" for images and videos. */
  text: string;
  /** Preview image as a base64 data URL; absent when the file gave none. */
  dataUrl?: string;
}
