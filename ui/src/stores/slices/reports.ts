import { api } from "../../api/client";
import { errorText } from "../../lib/errors";
import { type Slice } from "../context";
import type { ReportsSlice } from "../state";

export const reportsSlice: Slice<ReportsSlice> = () => (set, get) => ({
  perfOpen: false,
  perfState: null,
  perfLoading: false,
  exporting: false,
  exportResult: null,

  openPerfModal: () => {
    set({ perfOpen: true });
    void get().loadPerf();
  },
  closePerfModal: () => set({ perfOpen: false }),

  loadPerf: async () => {
    set({ perfLoading: true });
    try {
      const report = await api.perfReport();
      set({ perfState: report, perfLoading: false });
    } catch (e) {
      set({ perfLoading: false });
      get().showToast(errorText(e, "读取性能数据失败"));
    }
  },

  exportDiagnostics: async (targetDir) => {
    set({ exporting: true });
    try {
      const result = await api.exportDiagnostics(targetDir);
      set({ exporting: false, exportResult: result });
      get().showToast(`诊断包已导出：${result.package}（${result.files_count} 个文件）`);
      return result;
    } catch (e) {
      set({ exporting: false });
      get().showToast(`导出失败：${errorText(e)}`);
      return null;
    }
  },
});
