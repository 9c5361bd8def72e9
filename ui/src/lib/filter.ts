// What the assets list is narrowed to: the sidebar, the search and the drop target all read it.

export type Filter =
  | { type: "all" }
  | { type: "favorite" }
  | { type: "kind"; kind: string }
  | { type: "folder"; path: string }
  | { type: "tag"; tagName: string }
  | { type: "color"; family: string }
  | { type: "smart"; smartId: string }
  | { type: "search"; query: string; kinds: string[]; tagIds: string[] };
