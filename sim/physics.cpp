// Rigid-body quadcopter model; see physics.h.
#include "physics.h"

#include <algorithm>
#include <cmath>

namespace sim {

// Pilot's mixer group 0: angle, turning direction, output channel.
const MotorSlot kFrame[kMotors] = {
    {-45.0, -1.0, 1},
    {45.0, 1.0, 0},
    {145.0, -1.0, 3},
    {-145.0, 1.0, 2},
};

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

struct Mat3 {
    double m[3][3];
};

// Rotation from the body to the earth frame, indexed [row][column]. The formula holds for a unit
// quaternion only, which is why physics_step normalises after each rotation.
Mat3 quat_to_mat(const Quat &q) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    Mat3 r;
    r.m[0][0] = 1 - 2 * (y * y + z * z);
    r.m[0][1] = 2 * (x * y - w * z);
    r.m[0][2] = 2 * (x * z + w * y);
    r.m[1][0] = 2 * (x * y + w * z);
    r.m[1][1] = 1 - 2 * (x * x + z * z);
    r.m[1][2] = 2 * (y * z - w * x);
    r.m[2][0] = 2 * (x * z - w * y);
    r.m[2][1] = 2 * (y * z + w * x);
    r.m[2][2] = 1 - 2 * (x * x + y * y);
    return r;
}

Vec3 mul(const Mat3 &r, const Vec3 &v) {
    return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z,
            r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
            r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}

// Multiplies by the transpose, which for a rotation is the inverse: earth to body, where mul goes
// from body to earth.
Vec3 mul_t(const Mat3 &r, const Vec3 &v) {
    return {r.m[0][0] * v.x + r.m[1][0] * v.y + r.m[2][0] * v.z,
            r.m[0][1] * v.x + r.m[1][1] * v.y + r.m[2][1] * v.z,
            r.m[0][2] * v.x + r.m[1][2] * v.y + r.m[2][2] * v.z};
}

// The product applies b first and then a. A small turn measured in body axes therefore goes on the
// right, as in physics_step.
Quat qmul(const Quat &a, const Quat &b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quat normalized(const Quat &q) {
    const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    // Written as a negation so that NaN is caught along with zero; the default attitude then takes
    // its place.
    if (!(n > 0)) return Quat{};
    return {q.w / n, q.x / n, q.y / n, q.z / n};
}

// Position of slot i relative to the centre of mass (body frame). Every
// motor sits at the same fore/aft distance so that equal outputs balance in
// pitch; the arm angle then sets the lateral offset.
struct SlotShape {
    double fore;     // +1 front, -1 rear
    double lateral;  // tan of the arm angle
};

// The table is worked out from kFrame on the first call and shared from then on.
const SlotShape *slot_shapes() {
    static const struct Table {
        SlotShape s[kMotors];
        Table() {
            for (int i = 0; i < kMotors; i++) {
                const double a = kFrame[i].angle_deg * kDegToRad;
                // For 145 degrees the cosine is negative, so the slot is at the rear, and the
                // tangent is about -0.70. slot_position then gives x = -arm_x and y = +0.70 arm_x:
                // rear right.
                s[i] = {std::cos(a) >= 0 ? 1.0 : -1.0, std::tan(a)};
            }
        }
    } table;
    return table.s;
}

Vec3 slot_position(const PhysicsParams &p, int i) {
    const SlotShape &sh = slot_shapes()[i];
    const double x = sh.fore * p.arm_x;
    return {x, x * sh.lateral, 0.0};
}

// Stops exactly at the target instead of overshooting; step must not be negative.
double move_toward(double cur, double target, double step) {
    if (cur < target) return std::min(cur + step, target);
    return std::max(cur - step, target);
}

// Torque of the slots running at the given outputs (by slot).
Vec3 slot_torque(const PhysicsParams &p, const double *motor, double tmax) {
    Vec3 torque;
    for (int i = 0; i < kMotors; i++) {
        // Thrust goes with the square of the output: half the output gives a quarter of the
        // thrust.
        const double thrust = tmax * motor[i] * motor[i];
        const Vec3 at = slot_position(p, i);
        // This is the lever arm crossed with a thrust along -z (up). A motor on the left has
        // negative y and rolls the vehicle to the right; one in front lifts the nose.
        torque.x += -at.y * thrust;
        torque.y += at.x * thrust;
        // The reaction to the propeller's turning. Two slots turn each way, so equal outputs
        // cancel in yaw.
        torque.z += kFrame[i].dir * p.yaw_per_thrust * thrust;
    }
    return torque;
}

// One step of the hand's straight-line motion; the acceleration it gives.
Vec3 step_carry(PhysicsState *s, double dt) {
    if (!s->carrying) return {};
    const Vec3 d = {s->carry_target.x - s->pos.x, s->carry_target.y - s->pos.y,
                    s->carry_target.z - s->pos.z};
    const double dist = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    const Vec3 v0 = s->vel;
    // Speed that still stops at the target.
    const double want = dist > 0 ? std::min(s->carry_speed, std::sqrt(2 * kCarryAccel * dist)) : 0;
    // The wanted velocity points straight at the target. Its size is the carry speed, or less near
    // the end, where braking has to start.
    Vec3 goal = dist > 0 ? Vec3{d.x / dist * want, d.y / dist * want, d.z / dist * want} : Vec3{};
    Vec3 dv = {goal.x - v0.x, goal.y - v0.y, goal.z - v0.z};
    const double n = std::sqrt(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z);
    const double lim = kCarryAccel * dt;
    // Shortens the whole vector and not each axis, so the direction of the change is kept and the
    // acceleration stays within kCarryAccel.
    if (n > lim) dv = {dv.x / n * lim, dv.y / n * lim, dv.z / n * lim};
    s->vel = {v0.x + dv.x, v0.y + dv.y, v0.z + dv.z};
    s->pos.x += s->vel.x * dt;
    s->pos.y += s->vel.y * dt;
    s->pos.z += s->vel.z * dt;
    const double speed = std::sqrt(s->vel.x * s->vel.x + s->vel.y * s->vel.y + s->vel.z * s->vel.z);
    // Arrival needs both a distance under 0.1 mm, measured before this step's move, and a speed
    // that one step can brake to zero. Position and velocity are then set exactly, which ends the
    // creeping.
    if (dist < 1e-4 && speed <= lim) {  // arrived
        s->pos = s->carry_target;
        s->vel = {};
        s->carrying = false;
    }
    return {(s->vel.x - v0.x) / dt, (s->vel.y - v0.y) / dt, (s->vel.z - v0.z) / dt};
}

// Turns the attitude towards the hold target at a limited rate and derives the angular rate and
// specific force from that motion, so they match what the hand does. Motor thrust has no effect
// here.
void step_held(PhysicsState *s, const PhysicsParams &p, double dt) {
    const Quat before = s->q;
    const double step = p.hold_rate_dps * dt;
    for (int k = 0; k < 3; k++) {
        double target = s->hold_target[k];
        if (k == 2) {  // shortest way round in yaw
            // From 170 to -170 degrees the difference of -340 becomes +20, so the target is taken
            // as 190 and the yaw goes on upwards. The wrap after the loop brings 185 back to -175.
            double d = std::remainder(target - s->hold_euler[2], 360.0);
            target = s->hold_euler[2] + d;
        }
        s->hold_euler[k] = move_toward(s->hold_euler[k], target, step);
    }
    s->hold_euler[2] = std::remainder(s->hold_euler[2], 360.0);
    s->q = euler_deg_to_quat(s->hold_euler[0], s->hold_euler[1], s->hold_euler[2]);
    // For a unit quaternion the conjugate is the inverse, so the product is the turn made in this
    // step, in body axes.
    Quat conj{before.w, -before.x, -before.y, -before.z};
    Quat d = qmul(conj, s->q);
    // q and -q are the same attitude. Choosing w >= 0 takes the short way round; otherwise the
    // rates could come out with the wrong sign.
    if (d.w < 0) d = {-d.w, -d.x, -d.y, -d.z};
    // For a small turn the vector part is half the angle, hence the factor 2.
    s->omega = {2 * d.x / dt, 2 * d.y / dt, 2 * d.z / dt};
    // A vehicle caught in flight stops at once unless it is being carried.
    if (!s->carrying) s->vel = {};
    s->accel = step_carry(s, dt);
    s->on_ground = s->pos.z >= 0;
    // What an accelerometer feels: acceleration minus gravity, in body axes. At rest and level it
    // is (0, 0, -g), as z points down.
    s->specific_force = rotate_to_body(s->q, Vec3{s->accel.x, s->accel.y, s->accel.z - kGravity});
}

}  // namespace

double physics_thrust_max(const PhysicsParams &p) {
    if (p.thrust_max > 0) return p.thrust_max;
    // Thrust grows with the square of the output: hover at 0.5 means each
    // motor gives a quarter of the weight at 0.25 of its maximum.
    return p.mass * kGravity;
}

// Solves weight = kMotors * thrust * scale * output^2 for the output. With the derived maximum
// thrust it is 0.5 at volt_ref and about 0.56 at 90 % of it. volts must be above zero.
double physics_hover_output(const PhysicsParams &p, double volts) {
    const double scale = (volts / p.volt_ref) * (volts / p.volt_ref);
    return std::sqrt(p.mass * kGravity / (kMotors * physics_thrust_max(p) * scale));
}

void physics_init(PhysicsState *s, const PhysicsParams &p) {
    (void)p;
    *s = PhysicsState{};
    // The value at rest and level, so that gravity is already there before the first step.
    s->specific_force = {0, 0, -kGravity};
}

void physics_hold(PhysicsState *s, double roll, double pitch, double yaw) {
    // The motion starts from the present attitude. If already held, hold_euler is kept, so a new
    // target continues smoothly from where the hand is.
    if (!s->held) quat_to_euler_deg(s->q, &s->hold_euler[0], &s->hold_euler[1], &s->hold_euler[2]);
    s->held = true;
    s->hold_target[0] = roll;
    s->hold_target[1] = pitch;
    s->hold_target[2] = yaw;
}

// Velocity and angular rate are left as they are, so free flight continues from the motion the
// hand gave.
void physics_release(PhysicsState *s) {
    s->held = false;
    s->carrying = false;
}

// The displacement counts from the present position. A vehicle not yet held is first held in the
// attitude it has. A speed of zero or less cancels the carry, and the next held step stops it.
void physics_carry(PhysicsState *s, double north, double east, double up, double speed) {
    if (!s->held) {
        double r, p, y;
        quat_to_euler_deg(s->q, &r, &p, &y);
        physics_hold(s, r, p, y);
    }
    if (!s->carrying) s->vel = {};
    // z points down, so going up subtracts. The limit keeps the target out of the ground: from 0.5
    // m, up = -2 gives z = 1.5, which becomes 0.
    s->carry_target = {s->pos.x + north, s->pos.y + east, std::min(s->pos.z - up, 0.0)};
    s->carry_speed = speed > 0 ? speed : 0;
    s->carrying = speed > 0;
}

// The order matters: the motors set the battery voltage, the voltage the thrust, and the thrust
// the motion. Stand and ground contact then correct the result, and the acceleration is taken
// last. A held vehicle leaves after the battery, so its motors still spin and load it.
void physics_step(PhysicsState *s, const PhysicsParams &p, const Environment &env,
                  const double cmd_by_channel[kMotors], double dt) {
    // Also turns away NaN; the accelerations below divide by dt.
    if (!(dt > 0)) return;
    s->t += dt;

    // Motors follow their commands with a first-order lag.
    const double alpha = 1.0 - std::exp(-dt / p.motor_tau);
    double load = 0;
    for (int i = 0; i < kMotors; i++) {
        double c = cmd_by_channel[kFrame[i].channel];
        // clamp would let NaN through, and the lag would then keep it in motor[] for good.
        if (!std::isfinite(c)) c = 0;
        c = std::clamp(c, 0.0, 1.0);
        s->motor[i] += (c - s->motor[i]) * alpha;
        load += s->motor[i];
    }
    // The voltage sags with the mean output of the motors, and the thrust below feels it in the
    // same step.
    s->batt_volts = std::max(0.0, s->batt_open - p.batt_internal * load / kMotors);

    if (s->held) {
        step_held(s, p, dt);
        return;
    }

    const Mat3 r = quat_to_mat(s->q);
    const double vscale = (s->batt_volts / p.volt_ref) * (s->batt_volts / p.volt_ref);
    const double tmax = physics_thrust_max(p) * vscale;

    Vec3 force;  // body frame, without gravity
    for (int i = 0; i < kMotors; i++) force.z -= tmax * s->motor[i] * s->motor[i];
    Vec3 torque = slot_torque(p, s->motor, tmax);
    // Aerodynamic drag on the air-relative velocity.
    const Vec3 air =
        mul_t(r, Vec3{s->vel.x - env.wind.x, s->vel.y - env.wind.y, s->vel.z - env.wind.z});
    // Drag is worked out in body axes because its coefficients differ per axis; each has a linear
    // part and one that grows with the total airspeed.
    const double speed = std::sqrt(air.x * air.x + air.y * air.y + air.z * air.z);
    force.x -= p.drag_lin[0] * air.x + p.drag_quad[0] * speed * air.x;
    force.y -= p.drag_lin[1] * air.y + p.drag_quad[1] * speed * air.y;
    force.z -= p.drag_lin[2] * air.z + p.drag_quad[2] * speed * air.z;
    torque.x -= p.rot_damping * s->omega.x;
    torque.y -= p.rot_damping * s->omega.y;
    torque.z -= p.rot_damping * s->omega.z;

    // Euler's equations for a body with a diagonal inertia.
    const double *in = p.inertia;
    const Vec3 w = s->omega;
    // The subtracted products are the gyroscopic term, omega cross inertia times omega. It
    // vanishes for rotation about a single axis.
    const Vec3 wdot = {(torque.x - (w.y * in[2] * w.z - w.z * in[1] * w.y)) / in[0],
                       (torque.y - (w.z * in[0] * w.x - w.x * in[2] * w.z)) / in[1],
                       (torque.z - (w.x * in[1] * w.y - w.y * in[0] * w.x)) / in[2]};

    Vec3 acc = mul(r, force);
    acc.x /= p.mass;
    acc.y /= p.mass;
    // Earth frame with z down, so gravity adds. The push that follows is itself an acceleration
    // and is not divided by the mass.
    acc.z = acc.z / p.mass + kGravity;
    acc.x += env.push.x;
    acc.y += env.push.y;
    acc.z += env.push.z;

    // Kept so that the final acceleration includes what the ground did. At rest the support
    // cancels gravity, and the specific force comes out as (0, 0, -g).
    const Vec3 vel_before = s->vel;
    // Semi-implicit Euler: velocities first, then positions with the new velocity.
    s->vel.x += acc.x * dt;
    s->vel.y += acc.y * dt;
    s->vel.z += acc.z * dt;
    s->omega.x += wdot.x * dt;
    s->omega.y += wdot.y * dt;
    s->omega.z += wdot.z * dt;
    s->pos.x += s->vel.x * dt;
    s->pos.y += s->vel.y * dt;
    s->pos.z += s->vel.z * dt;
    const double wn =
        std::sqrt(s->omega.x * s->omega.x + s->omega.y * s->omega.y + s->omega.z * s->omega.z);
    // Turns by the angle wn * dt about the axis of omega; the test avoids dividing by zero when
    // there is no rotation.
    if (wn > 0) {
        const double half = 0.5 * wn * dt;
        const double k = std::sin(half) / wn;
        s->q = normalized(
            qmul(s->q, Quat{std::cos(half), s->omega.x * k, s->omega.y * k, s->omega.z * k}));
    }

    // The stand pins the position but lets the vehicle turn: attitude and rates from above are
    // kept, and just gravity is felt.
    if (s->stand) {
        s->pos = s->stand_pos;
        s->vel = {};
        s->on_ground = false;
        s->accel = {};
        s->specific_force = mul_t(quat_to_mat(s->q), Vec3{0, 0, -kGravity});
        return;
    }

    // Ground contact: the vehicle stands on its legs at z = 0, never sinks,
    // and rests level with friction until the thrust lifts it.
    s->on_ground = false;
    if (s->pos.z >= 0) {
        s->pos.z = 0;
        if (s->vel.z > 0) s->vel.z = 0;
        // Only a net downward acceleration counts as standing. Once the thrust exceeds the weight
        // the attitude and rates are left free, so the vehicle can lift off.
        if (acc.z >= 0) {
            s->on_ground = true;
            double roll, pitch, yaw;
            quat_to_euler_deg(s->q, &roll, &pitch, &yaw);
            // The legs level roll and pitch; the heading stays.
            s->q = euler_deg_to_quat(0, 0, yaw);
            s->omega = {};
            const double hs = std::sqrt(s->vel.x * s->vel.x + s->vel.y * s->vel.y);
            const double slow = p.ground_friction * kGravity * dt;
            // Friction takes a fixed amount of speed per step. If less than that is left the
            // vehicle stops, as subtracting it would reverse the motion.
            if (hs <= slow) {
                s->vel.x = s->vel.y = 0;
            } else {
                s->vel.x -= s->vel.x / hs * slow;
                s->vel.y -= s->vel.y / hs * slow;
            }
        }
    }

    s->accel = {(s->vel.x - vel_before.x) / dt, (s->vel.y - vel_before.y) / dt,
                (s->vel.z - vel_before.z) / dt};
    s->specific_force =
        mul_t(quat_to_mat(s->q), Vec3{s->accel.x, s->accel.y, s->accel.z - kGravity});
}

// Switching on pins the vehicle where it is now; switching off lets the next step move it freely
// from there.
void physics_stand(PhysicsState *s, bool on) {
    s->stand = on;
    s->stand_pos = s->pos;
    if (on) s->vel = {};
}

// Torque the given outputs would produce at the present battery voltage, without motor lag, drag
// or damping. `out` is by channel and is reordered by slot first.
Vec3 physics_motor_torque(const PhysicsParams &p, const PhysicsState &s,
                          const double out[kMotors]) {
    double by_slot[kMotors];
    for (int i = 0; i < kMotors; i++) by_slot[i] = out[kFrame[i].channel];
    const double vscale = (s.batt_volts / p.volt_ref) * (s.batt_volts / p.volt_ref);
    return slot_torque(p, by_slot, physics_thrust_max(p) * vscale);
}

// Roll and yaw come out within 180 degrees either way, pitch within 90. The clamp is there because
// rounding can push the sine just past 1, where asin gives NaN.
void quat_to_euler_deg(const Quat &q, double *roll, double *pitch, double *yaw) {
    *roll = std::atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y)) * kRadToDeg;
    *pitch = std::asin(std::clamp(2 * (q.w * q.y - q.z * q.x), -1.0, 1.0)) * kRadToDeg;
    *yaw = std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z)) * kRadToDeg;
}

// Counterpart of quat_to_euler_deg: yaw is applied first, then pitch, then roll. Built from half
// angles, the result has unit length.
Quat euler_deg_to_quat(double roll, double pitch, double yaw) {
    const double cr = std::cos(roll * kDegToRad / 2), sr = std::sin(roll * kDegToRad / 2);
    const double cp = std::cos(pitch * kDegToRad / 2), sp = std::sin(pitch * kDegToRad / 2);
    const double cy = std::cos(yaw * kDegToRad / 2), sy = std::sin(yaw * kDegToRad / 2);
    return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy};
}

Vec3 rotate_to_body(const Quat &q, const Vec3 &v) {
    return mul_t(quat_to_mat(q), v);
}

Vec3 rotate_to_earth(const Quat &q, const Vec3 &v) {
    return mul(quat_to_mat(q), v);
}

// Fills `out` by channel and does not limit the values; physics_step clamps what it is given. With
// thrust 0.5 and roll 0.1 the front left motor (channel 1) gets about 0.57 and the front right one
// (channel 0) 0.43, which rolls to the right.
void physics_mix(double roll, double pitch, double yaw, double thrust, double out[kMotors]) {
    for (int i = 0; i < kMotors; i++) {
        const double a = kFrame[i].angle_deg * kDegToRad;
        out[kFrame[i].channel] =
            thrust + roll * -std::sin(a) + pitch * std::cos(a) + yaw * kFrame[i].dir;
    }
}

}  // namespace sim
