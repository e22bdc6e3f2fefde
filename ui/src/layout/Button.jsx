// The interface's button. `disabled` only greys it: clicks still run.
export function Button(props) {
  const className = () => {
    let c = props.minimal ? 'button-minimal' : 'button';
    if (props.panel) c = 'button-panel';
    if (props.class) c += ' ' + props.class;
    if (props.power) c += ' button-power';
    return c;
  };
  const style = () => {
    const s = {};
    if (props.icon) Object.assign(s, { 'padding-top': '0.65em', 'padding-bottom': '0.35em' });
    if (props.disabled) s.background = 'rgba(207,207,207,0.4)';
    if (props.active)
      Object.assign(s, {
        background: 'rgba(145,211,255,0.3)',
        'box-shadow': '0 0 16px rgba(253,254,255,0.18)',
        color: 'rgba(250,252,255,0.92)',
        'align-items': 'center',
      });
    if (props.power) s.color = '#000';
    else Object.assign(s, props.style ?? {});
    return s;
  };
  return (
    <button
      type="button"
      class={className()}
      style={style()}
      title={props.title}
      data-testid={props.testid}
      data-active={props.active ? 'true' : undefined}
      onClick={(e) => props.onClick?.(e)}
    >
      {props.children}
    </button>
  );
}
