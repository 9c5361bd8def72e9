import type { Slice } from "../context";
import type { SelectionSlice } from "../state";

export const selectionSlice: Slice<SelectionSlice> = () => (set, get) => ({
  selected: [],
  detailId: null,
  setSelected: (ids) => set({ selected: ids }),
  toggleSelect: (id, additive) => {
    if (!additive) {
      set({ selected: [id], detailId: id });
      return;
    }
    const selected = get().selected;
    set({ selected: selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id] });
  },
  setDetailId: (id) => {
    if (id === null) {
      set({ detailId: null });
      return;
    }
    const selected = get().selected;
    set({ detailId: id, selected: selected.length > 1 && selected.includes(id) ? selected : [id] });
  },
});
