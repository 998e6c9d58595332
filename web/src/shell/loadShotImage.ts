import { NativeBridge, type ShotInfo } from "../bridge";

export interface LoadedShot {
  image: HTMLImageElement;
  info: ShotInfo;
  // The bytes shot_png returned, for pages that hand the image on unchanged.
  png: Blob;
}

async function decodeBlob(png: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(png);
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch (error) {
    URL.revokeObjectURL(url);
    throw error;
  }
  return image;
}

// Resolves once the image is fully decoded. The caller owns the object URL behind its src.
export async function loadPngImage(id: number): Promise<{ image: HTMLImageElement; png: Blob }> {
  const png = await NativeBridge.shotPng(id);
  performance.mark("shot-fetched");
  return { image: await decodeBlob(png), png };
}

// The shot fitted natively into a box of device pixels, never larger than the shot: a fraction of
// the whole image to fetch and decode. The caller owns the object URL behind its src.
export async function loadPreviewImage(id: number, width: number, height: number): Promise<HTMLImageElement> {
  const png = await NativeBridge.shotPreview(id, Math.max(1, Math.ceil(width)), Math.max(1, Math.ceil(height)));
  performance.mark("shot-preview-fetched");
  return decodeBlob(png);
}

// Gives an image's decoded pixels back at once rather than whenever the collector runs: a large
// shot is gigabytes. Only for an image nothing draws any more.
export function discardImage(image: HTMLImageElement): void {
  URL.revokeObjectURL(image.src);
  image.removeAttribute("src");
}

// The caller owns the object URL behind image.src and revokes it when the shot is replaced.
export async function loadShotImage(info: ShotInfo): Promise<LoadedShot> {
  return { ...(await loadPngImage(info.id)), info };
}
