// What the overlay's loupe shows, read back from its canvas, and the block it should show.
import type { Page } from "playwright-core";
import { placeColour } from "../support/png";

// Reads the colour of every 8 × 8 cell of the loupe, row by row; null for a cell that is not one
// flat colour.
export async function loupeCells(page: Page): Promise<(number[] | null)[][]> {
  return page.locator(".loupe canvas").evaluate((canvas: HTMLCanvasElement) => {
    const data = canvas.getContext("2d")?.getImageData(0, 0, 120, 120).data;
    const at = (x: number, y: number) => [...(data?.subarray((y * 120 + x) * 4, (y * 120 + x) * 4 + 3) ?? [])];
    const cells: (number[] | null)[][] = [];
    for (let row = 0; row < 15; row++) {
      const line: (number[] | null)[] = [];
      for (let column = 0; column < 15; column++) {
        // The centre cell's frame covers its rim, so only the inner 6 × 6 is compared.
        const first = at(column * 8 + 1, row * 8 + 1);
        let flat = true;
        for (let y = 1; y < 7; y++) for (let x = 1; x < 7; x++) {
          if (at(column * 8 + x, row * 8 + y).join() !== first.join()) flat = false;
        }
        line.push(flat ? first : null);
      }
      cells.push(line);
    }
    return cells;
  });
}

// The 15 × 15 cells around image pixel (x, y) of an image of the given size coloured by
// placeColour, black outside it.
export function expectedCells(pixel: readonly [number, number], width: number, height: number): number[][][] {
  return Array.from({ length: 15 }, (_, row) =>
    Array.from({ length: 15 }, (_, column) => {
      const x = pixel[0] - 7 + column;
      const y = pixel[1] - 7 + row;
      return x >= 0 && y >= 0 && x < width && y < height ? placeColour(x, y) : [0, 0, 0];
    }),
  );
}

// The block the native side sends for top-left image pixel (x, y): RGBA, opaque black outside.
export function nativeBlock(x: number, y: number, width: number, height: number): Buffer {
  const bytes = Buffer.alloc(15 * 15 * 4);
  for (let row = 0; row < 15; row++) {
    for (let column = 0; column < 15; column++) {
      const [px, py] = [x + column, y + row];
      const inside = px >= 0 && py >= 0 && px < width && py < height;
      bytes.set([...(inside ? placeColour(px, py) : [0, 0, 0]), 255], (row * 15 + column) * 4);
    }
  }
  return bytes;
}
