import type { Slice } from "../context";

/** The shared confirm box's request. */
export interface ConfirmRequest {
  title: string;
  body: string;
  detail?: string;
  confirmLabel: string;
  danger?: boolean;
  /** May take time; its outcome is the caller's business. */
  onConfirm: () => void | Promise<void>;
}

export interface DialogsSlice {
  confirmState: ConfirmRequest | null;
  tagModalOpen: boolean;
  sfModal: { open: boolean; editingId: string | null };
  askConfirm(request: ConfirmRequest): void;
  closeConfirm(): void;
  openTagModal(): void;
  closeTagModal(): void;
  openSfModal(id?: string | null): void;
  closeSfModal(): void;
}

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
