import { NativeBridge, type ShotInfo } from "../bridge";

export interface LoadedShot {
  image: HTMLImageElement;
  info: ShotInfo;
  // The bytes shot_png returned, for pages that hand the image on unchanged.
  png: Blob;
}

// Resolves once the image is fully decoded. The caller owns the object URL behind its src.
export async function loadPngImage(id: number): Promise<{ image: HTMLImageElement; png: Blob }> {
  const png = await NativeBridge.shotPng(id);
  performance.mark("shot-fetched");
  const url = URL.createObjectURL(png);
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch (error) {
    URL.revokeObjectURL(url);
    throw error;
  }
  return { image, png };
}

// The caller owns the object URL behind image.src and revokes it when the shot is replaced.
export async function loadShotImage(info: ShotInfo): Promise<LoadedShot> {
  return { ...(await loadPngImage(info.id)), info };
}
