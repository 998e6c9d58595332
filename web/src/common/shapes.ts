// The plane's three shapes, shared by the bridge, the editor's model and the overlay: each page
// says in its own comments whether they hold points or image pixels.

export type Point = Readonly<{ x: number; y: number }>;
export type Size = Readonly<{ width: number; height: number }>;
export type Rect = Readonly<{ x: number; y: number; width: number; height: number }>;
