import type { Slice } from "../context";
import type { DialogsSlice } from "../state";

export const dialogsSlice: Slice<DialogsSlice> = () => (set) => ({
  confirmState: null,
  tagModalOpen: false,
  sfModal: { open: false, editingId: null },
  askConfirm: (request) => set({ confirmState: request }),
  closeConfirm: () => set({ confirmState: null }),
  openTagModal: () => set({ tagModalOpen: true }),
  closeTagModal: () => set({ tagModalOpen: false }),
  openSfModal: (id = null) => set({ sfModal: { open: true, editingId: id ?? null } }),
  closeSfModal: () => set({ sfModal: { open: false, editingId: null } }),
});
