// The shared dialog frame: a mask over the window and the panel with its head, body and foot.
import type { ReactNode } from "react";
import { Icon, type IconName } from "./Icon";
import "./Dialog.css";

export interface DialogProps {
  /** Extra classes of the panel, e.g. the dialog's own family class. */
  className?: string;
  title: ReactNode;
  subtitle?: ReactNode;
  icon?: IconName;
  iconTone?: "accent" | "danger";
  onClose: () => void;
  /** A press on the mask itself closes unless this is false. */
  closeOnMask?: boolean;
  closeDisabled?: boolean;
  foot?: ReactNode;
  children?: ReactNode;
  testId?: string;
  maskTestId?: string;
  /** Data attributes of the panel, e.g. {"data-mode": "create"}. */
  attrs?: Record<`data-${string}`, string>;
  /** A press on the mask goes here instead of onClose (to ask before discarding). */
  onMaskPress?: () => void;
  /** The accessible name when it is not the title. */
  label?: string;
}

export function Dialog({
  className,
  title,
  subtitle,
  icon,
  iconTone = "accent",
  onClose,
  closeOnMask = true,
  closeDisabled = false,
  foot,
  children,
  testId,
  maskTestId,
  attrs,
  onMaskPress,
  label,
}: DialogProps) {
  return (
    <div
      className="modal-mask"
      data-testid={maskTestId}
      onMouseDown={(e) => {
        if (closeOnMask && !closeDisabled && e.target === e.currentTarget) (onMaskPress ?? onClose)();
      }}
    >
      <div
        className={className ? `modal ${className}` : "modal"}
        role="dialog"
        aria-modal="true"
        aria-label={label ?? (typeof title === "string" ? title : undefined)}
        data-testid={testId}
        {...attrs}
      >
        <div className="modal-head">
          <div className="modal-head-main">
            {icon && (
              <span className={`modal-ic ${iconTone}`}>
                <Icon name={icon} size={18} />
              </span>
            )}
            <div className="modal-titles">
              <div className="modal-title">{title}</div>
              {subtitle && <div className="modal-sub">{subtitle}</div>}
            </div>
          </div>
          <button
            type="button"
            className="btn ghost icon-only sm modal-close"
            aria-label="关闭"
            title="关闭"
            disabled={closeDisabled}
            onClick={onClose}
          >
            <Icon name="close" size={15} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {foot && <div className="modal-foot">{foot}</div>}
      </div>
    </div>
  );
}
