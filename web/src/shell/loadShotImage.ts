import { NativeBridge, type ShotInfo } from "../bridge";

export interface LoadedShot {
  image: HTMLImageElement;
  info: ShotInfo;
}

// The caller owns the object URL behind image.src and revokes it when the shot is replaced.
export async function loadShotImage(info: ShotInfo): Promise<LoadedShot> {
  const blob = await NativeBridge.shotPng(info.id);
  const url = URL.createObjectURL(blob);
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch (error) {
    URL.revokeObjectURL(url);
    throw error;
  }
  return { image, info };
}
